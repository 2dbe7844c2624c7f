// The distances the batch searches (tessary_knn, tessary_range) offer besides the Euclidean
// one, named as the host's searchers name them.
#ifndef KD_CORE_METRIC_H
#define KD_CORE_METRIC_H

enum { KD_EUCLIDEAN = 0, KD_CITYBLOCK = 1, KD_CHEBYCHEV = 2, KD_MINKOWSKI = 3 };

struct kd_metric {
  int kind;  // KD_EUCLIDEAN ...
  double p;  // the exponent of KD_MINKOWSKI (> 0, finite); not read for the others
};

const kd_metric KD_EUCLIDEAN_METRIC = {KD_EUCLIDEAN, 2.0};

#endif
