#include "inference/limited_information.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "numeric/task_team.h"
#include "numeric/vector_kernels.h"

namespace quenmire {
namespace inference {

namespace {

using index = std::size_t;

// Per item: the node means of the columns of H = [F G] (column u at u *
// nodes) and their products' means (columns u, v at (u * h + v) * nodes),
// h = r + t columns.
struct item_moments {
    int columns = 0;
    std::vector<double> means;
    std::vector<double> products;
};

item_moments moments_of(const margin_design& d, int i) {
    const index nodes = static_cast<index>(d.nodes);
    const int k = d.categories[static_cast<index>(i)];
    const int r = d.f_columns[static_cast<index>(i)];
    const int h = r + d.g_columns[static_cast<index>(i)];
    const auto value = [&](int c, int u) {
        return u < r ? d.f[static_cast<index>(i)][static_cast<index>(u * k + c)]
                     : d.g[static_cast<index>(i)][static_cast<index>((u - r) * k + c)];
    };
    const double* p = d.probabilities[static_cast<index>(i)];
    item_moments m;
    m.columns = h;
    m.means.assign(static_cast<index>(h) * nodes, 0.0);
    m.products.assign(static_cast<index>(h * h) * nodes, 0.0);
    for (int u = 0; u < h; ++u) {
        double* out = m.means.data() + static_cast<index>(u) * nodes;
        for (int c = 0; c < k; ++c) {
            const double v = value(c, u);
            if (v == 0.0) continue;
            const double* pc = p + static_cast<index>(c) * nodes;
            for (index g = 0; g < nodes; ++g) out[g] += pc[g] * v;
        }
        for (int w = 0; w < h; ++w) {
            double* prod = m.products.data() + static_cast<index>(u * h + w) * nodes;
            for (int c = 0; c < k; ++c) {
                const double v = value(c, u) * value(c, w);
                if (v == 0.0) continue;
                const double* pc = p + static_cast<index>(c) * nodes;
                for (index g = 0; g < nodes; ++g) prod[g] += pc[g] * v;
            }
        }
    }
    return m;
}

// The column of H (of its item's moments) that a margin takes of its first
// and of its second item.
int first_h(const margin_design& d, int a) {
    const int i = d.first_item[static_cast<index>(a)];
    return d.second_item[static_cast<index>(a)] < 0 ? d.first_column[static_cast<index>(a)]
                                                    : d.f_columns[static_cast<index>(i)] + d.first_column[static_cast<index>(a)];
}
int second_h(const margin_design& d, int a) {
    const int j = d.second_item[static_cast<index>(a)];
    return d.f_columns[static_cast<index>(j)] + d.second_column[static_cast<index>(a)];
}

const double* mean_of(const std::vector<item_moments>& m, int item, int u, index nodes) {
    return m[static_cast<index>(item)].means.data() + static_cast<index>(u) * nodes;
}

bool same_pair(const margin_design& d, int a, int b) {
    return d.second_item[static_cast<index>(a)] >= 0 &&
           d.first_item[static_cast<index>(a)] == d.first_item[static_cast<index>(b)] &&
           d.second_item[static_cast<index>(a)] == d.second_item[static_cast<index>(b)];
}

}  // namespace

void margin_covariance(const margin_design& d, const double* density, double* xi) {
    const int items = static_cast<int>(d.categories.size());
    const int count = d.margins();
    const index nodes = static_cast<index>(d.nodes);
    const index m_count = static_cast<index>(count);
    std::vector<item_moments> moments(static_cast<index>(items));
    for (int i = 0; i < items; ++i) moments[static_cast<index>(i)] = moments_of(d, i);

    // The margins at the nodes (margin a at a * nodes) and centred at their
    // means, node by node (node g at g * count).
    std::vector<double> values(m_count * nodes);
    for (int a = 0; a < count; ++a) {
        double* v = values.data() + static_cast<index>(a) * nodes;
        const double* first = mean_of(moments, d.first_item[static_cast<index>(a)], first_h(d, a), nodes);
        if (d.second_item[static_cast<index>(a)] < 0) {
            std::copy(first, first + nodes, v);
        } else {
            const double* second = mean_of(moments, d.second_item[static_cast<index>(a)], second_h(d, a), nodes);
            for (index g = 0; g < nodes; ++g) v[g] = first[g] * second[g];
        }
    }
    std::vector<double> centred(m_count * nodes);
    for (index a = 0; a < m_count; ++a) {
        const double* v = values.data() + a * nodes;
        double mean = 0.0;
        for (index g = 0; g < nodes; ++g) mean += density[g] * v[g];
        for (index g = 0; g < nodes; ++g) centred[g * m_count + a] = v[g] - mean;
    }

    // The covariance of the node values, into the upper triangle; each task
    // owns a range of columns, every entry adds its nodes in order.
    std::fill(xi, xi + m_count * m_count, 0.0);
    parallel_for(static_cast<long>(count), static_cast<double>(m_count) * m_count * nodes / 2.0, [&](long b) {
        double* column = xi + static_cast<index>(b) * m_count;
        for (index g = 0; g < nodes; ++g) {
            const double* c = centred.data() + g * m_count;
            const double v = density[g] * c[b];
            for (long a = 0; a <= b; ++a) column[a] += v * c[a];
        }
    });

    // Within a node: margins that share one item s, a(y_s) A and b(y_s) B,
    // have covariance cov(a, b | s) E(A) E(B) (A, B the node means of the
    // functions of their other items, or 1); each task owns an item, and
    // each such pair of margins shares one item only.
    std::vector<std::vector<int>> with_item(static_cast<index>(items));
    for (int a = 0; a < count; ++a) {
        with_item[static_cast<index>(d.first_item[static_cast<index>(a)])].push_back(a);
        if (d.second_item[static_cast<index>(a)] >= 0) with_item[static_cast<index>(d.second_item[static_cast<index>(a)])].push_back(a);
    }
    double within_work = 0.0;
    for (const std::vector<int>& list : with_item) within_work += static_cast<double>(list.size()) * list.size() * nodes;
    run_tasks(items, team_for(within_work, minimum_parallel_work), [&](int s) {
        const std::vector<int>& list = with_item[static_cast<index>(s)];
        const index n = list.size();
        const item_moments& ms = moments[static_cast<index>(s)];
        const int h = ms.columns;
        // Each margin's column of H_s and its other factor at the nodes.
        std::vector<int> u(n);
        std::vector<double> rest(n * nodes, 1.0);
        for (index e = 0; e < n; ++e) {
            const int a = list[e];
            const int first = d.first_item[static_cast<index>(a)];
            const int second = d.second_item[static_cast<index>(a)];
            if (second < 0) {
                u[e] = first_h(d, a);
                continue;
            }
            const bool s_first = first == s;
            u[e] = s_first ? first_h(d, a) : second_h(d, a);
            const double* other = s_first ? mean_of(moments, second, second_h(d, a), nodes)
                                          : mean_of(moments, first, first_h(d, a), nodes);
            std::copy(other, other + nodes, rest.data() + e * nodes);
        }
        // density * cov(H_u, H_v | node) for every pair of columns.
        std::vector<double> spread(static_cast<index>(h * h) * nodes);
        for (int x = 0; x < h; ++x)
            for (int y = 0; y < h; ++y) {
                const double* p = ms.products.data() + static_cast<index>(x * h + y) * nodes;
                const double* mx = ms.means.data() + static_cast<index>(x) * nodes;
                const double* my = ms.means.data() + static_cast<index>(y) * nodes;
                double* out = spread.data() + static_cast<index>(x * h + y) * nodes;
                for (index g = 0; g < nodes; ++g) out[g] = density[g] * (p[g] - mx[g] * my[g]);
            }
        std::vector<double> weighted(nodes);
        for (index e = 0; e < n; ++e) {
            const int a = list[e];
            for (index f = 0; f < n; ++f) {
                const int b = list[f];
                if (b < a || same_pair(d, a, b)) continue;
                const double* sp = spread.data() + static_cast<index>(u[e] * h + u[f]) * nodes;
                const double* ra = rest.data() + e * nodes;
                const double* rb = rest.data() + f * nodes;
                double t = 0.0;
                for (index g = 0; g < nodes; ++g) t += ra[g] * sp[g] * rb[g];
                xi[static_cast<index>(a) + static_cast<index>(b) * m_count] += t;
            }
        }
    });

    // Margins of one pair share both items: E(g g' | i) E(h h' | j) minus
    // the product of their node values. Each task owns a pair's block.
    std::vector<int> pair_start;
    for (int a = 0; a < count; ++a)
        if (d.second_item[static_cast<index>(a)] >= 0 && (pair_start.empty() || !same_pair(d, a, pair_start.back())))
            pair_start.push_back(a);
    const int pairs = static_cast<int>(pair_start.size());
    pair_start.push_back(count);
    run_tasks(pairs, team_for(static_cast<double>(count) * nodes * 16.0, minimum_parallel_work), [&](int q) {
        const int begin = pair_start[static_cast<index>(q)];
        int end = begin;
        while (end < count && same_pair(d, begin, end)) ++end;
        const int i = d.first_item[static_cast<index>(begin)];
        const int j = d.second_item[static_cast<index>(begin)];
        const item_moments& mi = moments[static_cast<index>(i)];
        const item_moments& mj = moments[static_cast<index>(j)];
        for (int a = begin; a < end; ++a)
            for (int b = a; b < end; ++b) {
                const double* pi = mi.products.data() + static_cast<index>(first_h(d, a) * mi.columns + first_h(d, b)) * nodes;
                const double* pj = mj.products.data() + static_cast<index>(second_h(d, a) * mj.columns + second_h(d, b)) * nodes;
                const double* va = values.data() + static_cast<index>(a) * nodes;
                const double* vb = values.data() + static_cast<index>(b) * nodes;
                double t = 0.0;
                for (index g = 0; g < nodes; ++g) t += density[g] * (pi[g] * pj[g] - va[g] * vb[g]);
                xi[static_cast<index>(a) + static_cast<index>(b) * m_count] += t;
            }
    });

    for (index b = 0; b < m_count; ++b)
        for (index a = b + 1; a < m_count; ++a) xi[a + b * m_count] = xi[b + a * m_count];
}

void pair_tables(const int* codes, long rows, const double* weights, const std::vector<int>& categories,
                 double* tables) {
    const int items = static_cast<int>(categories.size());
    std::vector<index> offset(static_cast<index>(items) + 1, 0);
    for (int i = 0; i < items; ++i) offset[static_cast<index>(i) + 1] = offset[static_cast<index>(i)] + static_cast<index>(categories[static_cast<index>(i)]);
    const index size = offset.back();
    std::fill(tables, tables + size * size, 0.0);
    const index n = static_cast<index>(rows);
    run_tasks(items, team_for(static_cast<double>(rows) * items * items / 2.0, minimum_parallel_work), [&](int i) {
        const int* ci = codes + static_cast<index>(i) * n;
        for (index r = 0; r < n; ++r) {
            const int c = ci[r];
            if (c < 0) continue;
            const double w = weights[r];
            const index row = offset[static_cast<index>(i)] + static_cast<index>(c);
            tables[row + row * size] += w;
            for (int j = i + 1; j < items; ++j) {
                const int e = codes[static_cast<index>(j) * n + r];
                if (e >= 0) tables[row + (offset[static_cast<index>(j)] + static_cast<index>(e)) * size] += w;
            }
        }
    });
    for (index b = 0; b < size; ++b)
        for (index a = b + 1; a < size; ++a) tables[a + b * size] = tables[b + a * size];
}

namespace {

constexpr int factor_block = 64;
constexpr int tile = 4;

// c(i, j) -= sum_k p(i, k) p(j, k) over the kb columns of the panel p
// (leading dimension n) for the columns j of [j0, j1) and rows
// i >= j of the trailing matrix; entries above the diagonal of a 4 x 4 tile
// on it are changed too (they are never read).
void generic_trailing_update(int n, int kb, const double* p, double* a, int j0, int j1) {
    const index ld = static_cast<index>(n);
    for (int j = j0; j < j1; j += tile) {
        const int jw = std::min(tile, j1 - j);
        int i = j;
        if (jw == tile) {
            for (; i + tile <= n; i += tile) {
                double acc[tile][tile] = {};
                for (int k = 0; k < kb; ++k) {
                    const double* pk = p + static_cast<index>(k) * ld;
                    const double b[tile] = {pk[j], pk[j + 1], pk[j + 2], pk[j + 3]};
                    for (int r = 0; r < tile; ++r) {
                        const double x = pk[i + r];
                        for (int c = 0; c < tile; ++c) acc[c][r] += x * b[c];
                    }
                }
                for (int c = 0; c < tile; ++c) {
                    double* column = a + static_cast<index>(j + c) * ld;
                    for (int r = 0; r < tile; ++r) column[i + r] -= acc[c][r];
                }
            }
        }
        for (int c = 0; c < jw; ++c) {
            double* column = a + static_cast<index>(j + c) * ld;
            for (int r = std::max(i, j + c); r < n; ++r) {
                double t = 0.0;
                for (int k = 0; k < kb; ++k) t += p[static_cast<index>(k) * ld + r] * p[static_cast<index>(k) * ld + j + c];
                column[r] -= t;
            }
        }
    }
}

#ifdef QUENMIRE_WIDE_KERNELS
QUENMIRE_AVX2_KERNEL void wide_trailing_update(int n, int kb, const double* p, double* a, int j0, int j1) {
    generic_trailing_update(n, kb, p, a, j0, j1);
}
#endif

void trailing_update(int n, int kb, const double* p, double* a, int j0, int j1) {
#ifdef QUENMIRE_WIDE_KERNELS
    if (wide_kernels()) {
        wide_trailing_update(n, kb, p, a, j0, j1);
        return;
    }
#endif
    generic_trailing_update(n, kb, p, a, j0, j1);
}

}  // namespace

bool cholesky_lower(int n, double* a) {
    const index ld = static_cast<index>(n);
    for (int k0 = 0; k0 < n; k0 += factor_block) {
        const int kb = std::min(factor_block, n - k0);
        // The diagonal block and the panel below it, column by column (their
        // earlier columns' updates are in already).
        for (int j = k0; j < k0 + kb; ++j) {
            double* cj = a + static_cast<index>(j) * ld;
            const double d = cj[j];
            if (!(d > 0.0) || !std::isfinite(d)) return false;
            const double root = std::sqrt(d);
            cj[j] = root;
            for (int i = j + 1; i < n; ++i) cj[i] /= root;
            for (int c = j + 1; c < k0 + kb; ++c) {
                double* cc = a + static_cast<index>(c) * ld;
                const double f = cj[c];
                for (int i = c; i < n; ++i) cc[i] -= f * cj[i];
            }
        }
        const int rest = k0 + kb;
        if (rest >= n) break;
        // The trailing matrix less the panel's product, tiles of columns on
        // the task team.
        const double* panel = a + static_cast<index>(k0) * ld;
        const int tiles = (n - rest + tile - 1) / tile;
        const double work = static_cast<double>(n - rest) * (n - rest) * kb / 2.0;
        run_tasks(tiles, team_for(work, minimum_parallel_work * 4), [&](int t) {
            const int j0 = rest + t * tile;
            trailing_update(n, kb, panel, a, j0, std::min(n, j0 + tile));
        });
    }
    return true;
}

namespace {

// Solves L X = B in place for the columns of B (n x m, column major).
void forward_solve(int n, const double* l, double* b, int m) {
    const index ld = static_cast<index>(n);
    parallel_for(static_cast<long>(m), static_cast<double>(n) * n * m / 2.0, [&](long r) {
        double* x = b + static_cast<index>(r) * ld;
        for (int k = 0; k < n; ++k) {
            const double* lk = l + static_cast<index>(k) * ld;
            const double v = x[k] / lk[k];
            x[k] = v;
            if (v == 0.0) continue;
            for (int i = k + 1; i < n; ++i) x[i] -= lk[i] * v;
        }
    });
}

}  // namespace

bool cholesky_quadratic_form(int n, int q, double* xi, double* delta, double* residual, double& value) {
    if (!cholesky_lower(n, xi)) return false;
    const index ld = static_cast<index>(n);
    double low = xi[0], high = xi[0];
    for (int i = 0; i < n; ++i) {
        low = std::min(low, xi[static_cast<index>(i) * (ld + 1)]);
        high = std::max(high, xi[static_cast<index>(i) * (ld + 1)]);
    }
    if (!(low > 1e-6 * high)) return false;
    forward_solve(n, xi, residual, 1);
    forward_solve(n, xi, delta, q);
    // Householder reflections of the columns of L^-1 D, applied to L^-1 e;
    // the residual is what lies beyond the columns kept.
    int rank = 0;
    std::vector<double> original(static_cast<index>(q));
    for (int c = 0; c < q; ++c) {
        const double* column = delta + static_cast<index>(c) * ld;
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += column[i] * column[i];
        original[static_cast<index>(c)] = std::sqrt(s);
    }
    for (int c = 0; c < q && rank < n; ++c) {
        double* v = delta + static_cast<index>(c) * ld;
        double s = 0.0;
        for (int i = rank; i < n; ++i) s += v[i] * v[i];
        const double norm = std::sqrt(s);
        if (!(norm > 1e-7 * original[static_cast<index>(c)])) continue;
        const double alpha = v[rank] > 0.0 ? -norm : norm;
        // v = x - alpha e_1: its length follows from that of x.
        const double first = v[rank];
        v[rank] = first - alpha;
        const double length = s - first * first + v[rank] * v[rank];
        if (!(length > 0.0)) continue;
        const auto reflect = [&](double* x) {
            double t = 0.0;
            for (int i = rank; i < n; ++i) t += v[i] * x[i];
            const double f = 2.0 * t / length;
            for (int i = rank; i < n; ++i) x[i] -= f * v[i];
        };
        for (int e = c + 1; e < q; ++e) reflect(delta + static_cast<index>(e) * ld);
        reflect(residual);
        ++rank;
    }
    double sum = 0.0;
    for (int i = rank; i < n; ++i) sum += residual[i] * residual[i];
    value = sum;
    return true;
}

}  // namespace inference
}  // namespace quenmire
