#pragma once

// What the vector-search benches share: random unit vectors, and the bare work a KNN search wraps, a
// brute-force L2 scan over every vector with a partial sort of the nearest.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace tavro::bench {

inline std::vector<float> random_unit_vector(std::mt19937& random, std::size_t dim) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    float norm = 0;
    for (auto& x : v) {
        x = normal(random);
        norm += x * x;
    }
    for (auto& x : v)
        x /= std::sqrt(norm);
    return v;
}

// `vectors` holds `distances.size()` vectors of `dim` floats one after another; the `k` nearest to
// `query` end up first in `distances`, as (distance, index).
inline void l2_nearest(std::vector<float> const& vectors, std::vector<float> const& query, std::size_t dim,
                       std::size_t k, std::vector<std::pair<float, int>>& distances) {
    for (std::size_t i = 0; i < distances.size(); ++i) {
        float const* v = vectors.data() + i * dim;
        float sum = 0;
        for (std::size_t d = 0; d < dim; ++d) {
            float const diff = v[d] - query[d];
            sum += diff * diff;
        }
        distances[i] = {std::sqrt(sum), static_cast<int>(i)};
    }
    std::partial_sort(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(k), distances.end());
}

}  // namespace tavro::bench
