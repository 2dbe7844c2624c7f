// Shared fixtures of the core tests: point matrices, tree builders and walkers, and reference
// implementations of the documented algorithms written independently of core/, so the core can be
// compared with the literal steps (and, where the core departs from them on purpose, shown to
// differ).
#ifndef KD_TESTS_CORE_SUPPORT_H
#define KD_TESTS_CORE_SUPPORT_H

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../posix_env.h"
#include "core.h"
#include "index.h"
#include "plain.h"

namespace kdtest {

// A column-major M x D point matrix: coordinate c of row r is at r + c*M.
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> data;
  double at(int r, int c) const { return data[(size_t)r + (size_t)c * rows]; }
};

// From rows written out row by row, the way a reader thinks of them.
Matrix from_rows(const std::vector<std::vector<double>> &rows);

// Builds over rows 0..M-1 with the root on coordinate 0, as the gateway does. The index array
// after construction is stored in *index_after when asked for.
tree *build(const Matrix &m, std::vector<int> *index_after = nullptr);

// Releases a tree made by build(); safe on null.
struct TreeDeleter {
  void operator()(tree *t) const {
    if (t) release_tree(t);
  }
};
using TreePtr = std::unique_ptr<tree, TreeDeleter>;
using IndexPtr = std::unique_ptr<kd_index, void (*)(kd_index *)>;

// Sets TESSARY_THREADS (or, for null, clears it) for the life of the object, and puts back what
// it was, so that one test's setting never leaks into the next.
struct ThreadsSetting {
  std::string before;
  bool had;
  explicit ThreadsSetting(const char *value);
  explicit ThreadsSetting(int threads) : ThreadsSetting(std::to_string(threads).c_str()) {}
  ~ThreadsSetting();
  ThreadsSetting(const ThreadsSetting &) = delete;
  ThreadsSetting &operator=(const ThreadsSetting &) = delete;
};

// Every node in pre-order (node, left subtree, right subtree).
std::vector<const node *> preorder(const node *root);
std::vector<unsigned> idx_of(const std::vector<const node *> &nodes);

// "idx/dim" per node, children in parentheses, "-" for a missing right child:
// a root holding row 2 on coordinate 0 with leaves 1 and 0 is "2/0(1/0,0/0)".
std::string shape(const node *n);

// Random matrices. `grid` > 0 draws integers in [0, grid), which gives many ties.
Matrix random_matrix(std::mt19937 &rng, int rows, int cols, int grid);

// One row of a table of random-data cases: the matrix's shape and its kind of values.
struct RandomCase {
  int rows, cols, grid;  // grid 0: real coordinates; otherwise integers in [0, grid)
};

// --- the documented algorithms, step by step ---------------------------------------------------

// Hoare partition with the first entry as pivot and the plain two-way recursive quicksort.
int ref_partition(std::vector<int> &index, int lo, int hi, const Matrix &m, int dim);
void ref_quicksort(std::vector<int> &index, int lo, int hi, const Matrix &m, int dim);

// The three inclusion tests of the range search, in their documented form.
bool passes_inclusion(const node *n, double radius, const double *q, int dims);

// rangeQuery as documented: inclusion test, then descent tests (a >= v - r, a <= v + r).
std::vector<unsigned> ref_range(const node *n, double radius, const double *q, int dims);

// Every node of the tree that passes the inclusion tests, in pre-order, with no descent test.
std::vector<unsigned> ref_filter(const node *root, double radius, const double *q, int dims);

// pointLocation as documented.
const node *ref_point_location(const node *n, const double *q, int dims);

// Outcome of one nearest-neighbour query.
struct Nearest {
  bool found = false;
  unsigned idx = 0;
  double dist = 0;
};

// The documented three-step search: seed by descent, range search with seed distance + 0.001,
// scan keeping the last element of least distance.
Nearest ref_nearest_literal(const node *root, const double *q, int dims);

// The contract by brute force: least calcdistance over all nodes, ties to the last in pre-order;
// a node at NaN distance is never a result.
Nearest brute_nearest(const node *root, const double *q, int dims);

// The answer the searches give: the plain search's for a query row with an infinite
// coordinate on a tree without NaN (every distance is then +Inf or NaN, and the plain search's
// descent decides), brute force otherwise.
bool has_infinite(const double *q, int dims);
Nearest expected_nearest(const tree *t, const double *q);

// Query row i of a column-major matrix as a vector.
std::vector<double> row_of(const Matrix &m, int i);

}  // namespace kdtest

#endif
