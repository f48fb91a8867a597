#pragma once

/*
 * Centroid-linkage core: the full merge tree of N points in D dimensions with
 * centroid linkage and Euclidean distance, after Müllner's generic clustering
 * algorithm ("Modern hierarchical, agglomerative clustering algorithms", 2011,
 * and the fastcluster library) for vector input.
 *
 * A free-standing unit with C linkage: it reports every failure through its
 * status and never lets an exception escape. This header is valid C.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of fastcluster_compute_centroid_linkage. */
enum {
    FASTCLUSTER_OK = 0,            /* success; also N = 0 and N = 1, nothing written */
    FASTCLUSTER_NULL_ARGUMENT = 1, /* null input or output pointer, or D = 0 */
    FASTCLUSTER_TOO_LARGE = 2,     /* N or D is 2^31 or more */
    FASTCLUSTER_SHORT_OUTPUT = 3,  /* output holds fewer than 4(N - 1) doubles */
    FASTCLUSTER_NO_MEMORY = 4,     /* working memory could not be allocated */
    FASTCLUSTER_NAN = 5,           /* a NaN distance, or another standard exception */
    FASTCLUSTER_UNKNOWN = 255      /* any other failure */
};

/*
 * points: N rows of D doubles, row-major and contiguous.
 * output: at least 4(N - 1) doubles; row k = (smaller node, larger node,
 * distance, size) of the k-th merge, in the order the merges were made. Node
 * numbers 0 … N-1 are the points, merge k creates node N + k. The rows are
 * written only after the last merge: on failure the buffer is left as it was.
 */
int32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t pointCount, uint64_t dimension,
                                             double* output, uint64_t outputLength);

#ifdef __cplusplus
}
#endif
