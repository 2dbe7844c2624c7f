// Agreement of a peer's answers with ours.
#ifndef KD_BENCH_CHECKS_H
#define KD_BENCH_CHECKS_H

#include "bench.h"

struct NnCheck {
  size_t ties = 0;        // same distance by our formula, another row: allowed
  size_t rounding = 0;    // the peer's row is farther by at most 4 ulps: its own rounding
  size_t peer_wrong = 0;  // the peer's row is farther by more
  size_t ours_wrong = 0;  // the peer found a nearer row, or our distance is not our formula's
  bool ok() const { return peer_wrong == 0 && ours_wrong == 0; }
};
NnCheck check_knn(const Dataset &ds, const NnAnswer &ours, const NnAnswer &peer);

struct RangeCheck {
  size_t ours_hits = 0;
  size_t boundary = 0;  // in one set only, at the radius within 4 ulps (or the peer's rounding)
  size_t wrong = 0;     // in one set only, away from the boundary
  bool ok() const { return wrong == 0; }
};
// peer_r: the radius the peer's test effectively applies.
RangeCheck check_range(const Dataset &ds, const std::vector<size_t> &rows, double r,
                       double peer_r, const RangeAnswer &ours, const RangeAnswer &peer);

#endif
