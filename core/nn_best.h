// The nearest neighbour's best so far, shared by the 1-NN walks of the tree (query.cpp) and of
// the search index (index_search.cpp): the point of least distance met, the greatest position
// (pre-order rank) among equals, and the sum limits that spare most points a square root.
#ifndef KD_CORE_NN_BEST_H
#define KD_CORE_NN_BEST_H

#include <math.h>

#include "sumsq.h"

struct nn_best {
  double dist;   // least distance met (+Inf at first)
  double limit;  // sum_ceiling(dist): sums above it are farther than the best
  double floor;  // sum_floor(dist): sums below it are nearer than the best
  int pos;       // its position, -1 before any
};

inline nn_best nn_none() { return nn_best{INFINITY, INFINITY, INFINITY, -1}; }

// The point at position pos whose sum of squares is `sum` replaces the best when it is nearer,
// or as near and later.
inline void nn_offer(nn_best &b, double sum, int pos) {
  if (!(sum <= b.limit)) return;  // farther (or NaN)
  double x = sqrt(sum);
  if (x < b.dist) {
    b.dist = x;
    b.limit = sum_ceiling(x);
    b.floor = sum_floor(x);
    b.pos = pos;
  } else if (x == b.dist && pos > b.pos) {
    b.pos = pos;
  }
}

// Offers every point of a part whose bound sum is +Inf, `last` being its greatest position. Its
// sums all overflow (where the walks prune no sum is NaN: the points hold no NaN and the query
// no infinity), so each point is at +Inf, and the greatest position among them is the only one
// that can replace the best: when the best is at +Inf too and earlier. Visited one by one,
// they would come to the same, at the cost of every point.
inline void nn_offer_infinite(nn_best &b, int last) {
  if (b.dist == INFINITY && last > b.pos) b.pos = last;
}

// Whether no point of a part (a subtree or a cell) with bound sum `bound`, whose positions are
// all at most `last`, can replace the best. Between the floor and the ceiling the root decides:
// a bound whose root exceeds the best distance prunes too, else data whose distances differ in
// the last bits are never pruned.
inline bool nn_skip(const nn_best &b, double bound, int last) {
  if (bound > b.limit) return true;
  if (bound < b.floor) return false;
  double r = sqrt(bound);
  return r > b.dist || (r == b.dist && last < b.pos);
}

#endif
