#include "engine/bifactor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "engine/e_step.h"
#include "numeric/optimizer.h"
#include "numeric/log_space.h"
#include "numeric/parallel.h"
#include "numeric/task_team.h"

namespace quenmire {
namespace engine {

namespace {

// At most this many chunks of patterns in the E-step, their count buffers
// within chunk_bytes together, and at least this many products per chunk.
constexpr int most_chunks = 64;
constexpr std::size_t chunk_bytes = std::size_t{48} << 20;
constexpr double chunk_products = 2.5e5;
// Products per thread of the pattern passes: about half a millisecond.
constexpr double thread_products = 1e6;
// A pattern's sums over the specific points (each a normal double of at
// most 1) are multiplied directly, with the general weight, while their
// product stays above this, and go into its logarithm otherwise: one
// logarithm per general node instead of one per sum.
constexpr double direct_floor = 1e-200;

// One pattern's posterior under the reduction: `general` (Gg) the posterior
// over the general nodes, and per specific dimension s its G = Gg * Q values
// from s * G on, which times scale[s * Gg + g] are the posterior of the
// specific point t given the general node g at g * Q + t. The scales leave
// the division to the passes that read the values, which fold it into a
// product of their own.
struct workspace {
    std::vector<double> general;
    std::vector<double> conditional;
    std::vector<double> scale;
    std::vector<double> direct;
    std::vector<char> started;
    workspace(const state& s, const reduction& r)
        : general(static_cast<std::size_t>(r.general_nodes)),
          conditional(static_cast<std::size_t>(r.specifics) * static_cast<std::size_t>(s.node_count)),
          scale(static_cast<std::size_t>(r.specifics) * static_cast<std::size_t>(r.general_nodes)),
          direct(static_cast<std::size_t>(r.general_nodes)),
          started(static_cast<std::size_t>(r.specifics)) {}
};

// The node weights of a pass: per group its general weights (Gg), its
// specific weights per specific dimension (S x Q) and the same in node
// order, v_st at every g * Q + t (S x G). One group with the reduction's
// own weights when the state has no reduced_weights.
struct pass_weights {
    int groups = 1;
    std::vector<double> general;
    std::vector<double> specific;
    std::vector<double> tiled;
    std::size_t g_count = 0;
    int gg = 0, q = 0, specifics = 0;

    pass_weights(const state& s, const reduction& r)
        : g_count(static_cast<std::size_t>(s.node_count)), gg(r.general_nodes), q(r.specific_nodes),
          specifics(r.specifics) {
        const std::size_t stride = reduced_weights_stride(r);
        const std::size_t sq = static_cast<std::size_t>(specifics) * static_cast<std::size_t>(q);
        if (s.reduced_weights.empty()) {
            general = r.general_weights;
            for (int k = 0; k < specifics; ++k)
                specific.insert(specific.end(), r.specific_weights.begin(), r.specific_weights.end());
        } else {
            groups = static_cast<int>(s.reduced_weights.size() / stride);
            for (int k = 0; k < groups; ++k) {
                const double* w = s.reduced_weights.data() + static_cast<std::size_t>(k) * stride;
                general.insert(general.end(), w, w + gg);
                specific.insert(specific.end(), w + gg, w + gg + sq);
            }
        }
        tiled.resize(static_cast<std::size_t>(groups) * static_cast<std::size_t>(specifics) * g_count);
        for (int k = 0; k < groups * specifics; ++k)
            for (int g = 0; g < gg; ++g)
                for (int t = 0; t < q; ++t)
                    tiled[static_cast<std::size_t>(k) * g_count + static_cast<std::size_t>(g) * q + t] =
                        specific[static_cast<std::size_t>(k) * q + t];
    }
    const double* general_of(int group) const { return general.data() + static_cast<std::size_t>(group) * gg; }
    // Specific dimension k's weights of a group (Q values), and tiled (G).
    const double* specific_of(int group, int k) const {
        return specific.data() + (static_cast<std::size_t>(group) * specifics + k) * q;
    }
    const double* tiled_of(int group, int k) const {
        return tiled.data() + (static_cast<std::size_t>(group) * specifics + k) * g_count;
    }
};

int group_of(const state& s, int l) {
    return s.pattern_group.empty() ? 0 : s.pattern_group[static_cast<std::size_t>(l)];
}

// Fills w for pattern l and returns log L_l. Within a specific dimension the
// products are direct; where one general node's sum over the specific
// points underflows, that specific dimension is recomputed in log space.
// Requires: the logarithm table is current.
double pattern_posterior(const state& s, const reduction& r, const pass_weights& weights, int l, workspace& w) {
    const int gg = r.general_nodes;
    const int q = r.specific_nodes;
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const int group = weights.groups > 1 ? group_of(s, l) : 0;
    const double* gw = weights.general_of(group);
    double* general = w.general.data();
    // The general-only items' log terms in `general`, the general weight
    // times the specific dimensions' sums as a running product in `direct`.
    double* direct = w.direct.data();
    for (int g = 0; g < gg; ++g) {
        general[g] = 0.0;
        direct[g] = gw[g];
    }
    std::fill(w.started.begin(), w.started.end(), 0);
    const int* item_specific = r.item_specific.data();
    s.for_each_response(l, [&](int i, int category) {
        const int k = item_specific[i];
        const std::size_t at = s.row_offset(i, category);
        if (k < 0) {
            const double* lp = s.log_probabilities.data() + at;
            for (int g = 0; g < gg; ++g) general[g] += lp[static_cast<std::size_t>(g) * q];
            return;
        }
        const double* p = s.probabilities.data() + at;
        double* c = w.conditional.data() + static_cast<std::size_t>(k) * g_count;
        // The first response of a specific dimension starts its products
        // from the weights.
        if (!w.started[static_cast<std::size_t>(k)]) {
            w.started[static_cast<std::size_t>(k)] = 1;
            const double* tiled = weights.tiled_of(group, k);
            QUENMIRE_OMP(omp simd)
            for (std::size_t n = 0; n < g_count; ++n) c[n] = tiled[n] * p[n];
            return;
        }
        QUENMIRE_OMP(omp simd)
        for (std::size_t n = 0; n < g_count; ++n) c[n] *= p[n];
    });
    for (int k = 0; k < r.specifics; ++k) {
        double* c = w.conditional.data() + static_cast<std::size_t>(k) * g_count;
        double* scale = w.scale.data() + static_cast<std::size_t>(k) * gg;
        if (!w.started[static_cast<std::size_t>(k)]) {
            const double* tiled = weights.tiled_of(group, k);
            std::copy(tiled, tiled + g_count, c);
        }
        bool lost = false;
        for (int g = 0; g < gg; ++g) {
            const double* cg = c + static_cast<std::size_t>(g) * q;
            double sum = 0.0;
            for (int t = 0; t < q; ++t) sum += cg[t];
            lost = lost || underflows(sum);
            scale[g] = sum;
        }
        if (!lost) {
            for (int g = 0; g < gg; ++g) {
                // Into the logarithm where the running product would fall
                // below direct_floor (the product itself may then have
                // underflowed, and is not used).
                const double product = direct[g] * scale[g];
                if (product >= direct_floor) {
                    direct[g] = product;
                } else {
                    general[g] += std::log(direct[g]) + std::log(scale[g]);
                    direct[g] = 1.0;
                }
                scale[g] = 1.0 / scale[g];
            }
            continue;
        }
        const double* sw = weights.specific_of(group, k);
        for (int g = 0; g < gg; ++g)
            for (int t = 0; t < q; ++t) c[g * q + t] = std::log(sw[t]);
        s.for_each_response(l, [&](int i, int category) {
            if (item_specific[i] != k) return;
            const double* lp = s.log_probabilities.data() + s.row_offset(i, category);
            for (std::size_t n = 0; n < g_count; ++n) c[n] += lp[n];
        });
        for (int g = 0; g < gg; ++g) {
            general[g] += normalise_log_terms(c + static_cast<std::size_t>(g) * q, q);
            scale[g] = 1.0;
        }
    }
    for (int g = 0; g < gg; ++g) general[g] += std::log(direct[g]);
    return normalise_log_terms(general, gg);
}

struct chunking {
    int patterns = 0;  // per chunk
    int chunks = 0;
};

chunking chunks_for(const state& s) {
    chunking c;
    const long patterns = s.pattern_count;
    if (patterns <= 0) return c;
    const std::size_t line = s.table_rows() * static_cast<std::size_t>(s.node_count);
    const double products = static_cast<double>(patterns) * s.node_count * std::max(s.item_count, 1);
    long most = std::min<long>(most_chunks, patterns);
    most = std::min<long>(most, std::max<long>(1, static_cast<long>(chunk_bytes / std::max<std::size_t>(1, line * sizeof(double)))));
    most = std::min<long>(most, std::max(1L, static_cast<long>(products / chunk_products)));
    c.patterns = static_cast<int>((patterns + most - 1) / most);
    c.chunks = static_cast<int>((patterns + c.patterns - 1) / c.patterns);
    return c;
}

double pass_work(const state& s) {
    return static_cast<double>(s.pattern_count) * s.node_count * (std::max(s.item_count, 1) + 2.0);
}

// posterior_loglik from the per-pattern terms, added in pattern order.
double weighted_sum(const state& s) {
    double total = 0.0;
    for (int l = 0; l < s.pattern_count; ++l)
        total += s.frequencies[static_cast<std::size_t>(l)] * s.pattern_loglik[static_cast<std::size_t>(l)];
    return total;
}

// Calls visit(l, w) for every pattern on the task team, in blocks with a
// workspace each.
template <typename Visit>
void for_each_reduced_posterior(state& s, Visit visit) {
    const reduction& r = *s.reduced;
    const int patterns = s.pattern_count;
    constexpr int block = 64;
    const int team = team_for(pass_work(s), thread_products);
    const pass_weights weights(s, r);
    exception_trap trap;
    run_tasks((patterns + block - 1) / block, team, [&](int b) {
        trap.run([&] {
            workspace w(s, r);
            for (int l = b * block; l < std::min(patterns, (b + 1) * block); ++l) {
                const double loglik = pattern_posterior(s, r, weights, l, w);
                visit(l, loglik, static_cast<const workspace&>(w));
            }
        });
    });
    trap.rethrow();
}


// The latent step's searches end when an iteration gains less than this
// per examinee, as the product grid's do.
constexpr double latent_minimum_change = 1e-11;

// A block of the latent distribution under the reduction: the general
// dimensions (block -1) or one specific dimension. `entries` are the
// entries of the full parameter vector that make up the block's own vector
// in latent_distribution's layout for its dimensions (means, log SDs, the
// correlation of two general dimensions).
struct latent_block {
    std::vector<int> dims;
    std::vector<long> entries;
    matrix<double> nodes;  // the block's nodes: general nodes or specific points
    std::size_t offset = 0;  // of its weights within a group's stride
};

std::vector<latent_block> latent_blocks(const state& s, const reduction& r) {
    const int d = s.dims;
    std::vector<latent_block> blocks(static_cast<std::size_t>(r.specifics) + 1);
    for (int b = -1; b < r.specifics; ++b) {
        latent_block& out = blocks[static_cast<std::size_t>(b + 1)];
        for (int k = 0; k < d; ++k)
            if (r.dimension_specific[static_cast<std::size_t>(k)] == b) out.dims.push_back(k);
        const int n = static_cast<int>(out.dims.size());
        for (int k : out.dims) out.entries.push_back(k);
        for (int k : out.dims) out.entries.push_back(d + k);
        for (int i = 1; i < n; ++i)
            for (int j = 0; j < i; ++j) {
                const long a = out.dims[static_cast<std::size_t>(i)];
                out.entries.push_back(2L * d + a * (a - 1) / 2 + out.dims[static_cast<std::size_t>(j)]);
            }
        const int count = b < 0 ? r.general_nodes : r.specific_nodes;
        out.nodes = matrix<double>(count, n);
        for (int g = 0; g < count; ++g) {
            const std::size_t node = b < 0 ? static_cast<std::size_t>(g) * r.specific_nodes : static_cast<std::size_t>(g);
            for (int k = 0; k < n; ++k)
                out.nodes.rows[static_cast<std::size_t>(g)][static_cast<std::size_t>(k)] =
                    s.nodes.rows[node][static_cast<std::size_t>(out.dims[static_cast<std::size_t>(k)])];
        }
        out.offset = b < 0 ? 0 : static_cast<std::size_t>(r.general_nodes) + static_cast<std::size_t>(b) * r.specific_nodes;
    }
    return blocks;
}

column_vector block_vector(const latent_block& b, const column_vector& p) {
    column_vector z(static_cast<long>(b.entries.size()));
    for (std::size_t e = 0; e < b.entries.size(); ++e) z(static_cast<long>(e)) = p(b.entries[e]);
    return z;
}

// sum_g n_g log w_g of a block at its own vector z; `work` holds its nodes'
// count of values.
double block_objective(const latent_distribution& shape, const latent_block& b, const column_vector& z,
                       const double* n, std::vector<double>& work) {
    shape.log_node_weights(z, b.nodes, work.data());
    double sum = 0.0;
    for (std::size_t g = 0; g < b.nodes.rows.size(); ++g) sum += n[g] * work[g];
    return sum;
}
}  // namespace

void check_reduction(const state& s, const reduction& r) {
    const auto refuse = [](const std::string& what) { throw std::invalid_argument("the bifactor reduction " + what); };
    if (r.general_nodes < 1 || r.specific_nodes < 1 || r.specifics < 1)
        refuse("needs general nodes, specific points and at least one specific dimension");
    if (static_cast<long>(r.general_nodes) * r.specific_nodes != s.node_count)
        refuse("has " + std::to_string(r.general_nodes) + " general nodes and " + std::to_string(r.specific_nodes) +
               " specific points, but the grid has " + std::to_string(s.node_count) + " nodes");
    if (static_cast<int>(r.general_weights.size()) != r.general_nodes ||
        static_cast<int>(r.specific_weights.size()) != r.specific_nodes)
        refuse("needs one weight per general node and per specific point");
    for (double v : r.general_weights)
        if (!(v > 0.0) || !std::isfinite(v)) refuse("needs positive finite general weights");
    for (double v : r.specific_weights)
        if (!(v > 0.0) || !std::isfinite(v)) refuse("needs positive finite specific weights");
    if (static_cast<int>(r.item_specific.size()) != s.item_count)
        refuse("needs one specific dimension (or -1) per item");
    for (int k : r.item_specific)
        if (k < -1 || k >= r.specifics) refuse("has an item on a specific dimension out of range");
    if (static_cast<int>(r.dimension_specific.size()) != s.dims) refuse("needs one entry per dimension");
    for (int k : r.dimension_specific)
        if (k < -1 || k >= r.specifics) refuse("has a dimension out of range");
    const int q = r.specific_nodes;
    for (int g = 0; g < r.general_nodes; ++g)
        for (int t = 0; t < q; ++t) {
            const std::vector<double>& node = s.nodes.rows[static_cast<std::size_t>(g * q + t)];
            for (int k = 0; k < s.dims; ++k) {
                const bool specific = r.dimension_specific[static_cast<std::size_t>(k)] >= 0;
                const double expected = specific ? s.nodes.rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)]
                                                 : s.nodes.rows[static_cast<std::size_t>(g * q)][static_cast<std::size_t>(k)];
                if (node[static_cast<std::size_t>(k)] != expected)
                    refuse("does not match node " + std::to_string(g * q + t + 1) + " of the grid");
            }
        }
}

void reduced_e_step_from_table(state& s) {
    const reduction& r = *s.reduced;
    const int patterns = s.pattern_count;
    const int gg = r.general_nodes;
    const int q = r.specific_nodes;
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const std::size_t line = s.table_rows() * g_count;
    ensure_logs(s);
    const chunking c = chunks_for(s);
    const std::size_t size = line * static_cast<std::size_t>(c.chunks);
    if (s.chunk_counts.size() != size) s.chunk_counts.assign(size, 0.0);
    const int team = std::min(team_for(pass_work(s), thread_products), std::max(c.chunks, 1));
    const int* item_specific = r.item_specific.data();
    const pass_weights weights(s, r);
    // Each chunk's group totals (reduced_weights_stride per group), added
    // in chunk order after the pass.
    const bool totals = s.group_rows > 0;
    const std::size_t stride = reduced_weights_stride(r);
    const std::size_t chunk_totals = totals ? stride * static_cast<std::size_t>(weights.groups) : 0;
    std::vector<double> group_totals(chunk_totals * static_cast<std::size_t>(c.chunks), 0.0);
    exception_trap trap;
    run_tasks(c.chunks, team, [&](int chunk) {
        trap.run([&] {
            workspace w(s, r);
            double* acc = s.chunk_counts.data() + line * static_cast<std::size_t>(chunk);
            std::fill(acc, acc + line, 0.0);
            double* chunk_sums = group_totals.data() + chunk_totals * static_cast<std::size_t>(chunk);
            const int first = chunk * c.patterns;
            const int last = std::min(patterns, first + c.patterns);
            for (int l = first; l < last; ++l) {
                s.pattern_loglik[static_cast<std::size_t>(l)] = pattern_posterior(s, r, weights, l, w);
                const double f = s.frequencies[static_cast<std::size_t>(l)];
                double* general = w.general.data();
                // The joint posterior of (g, t) per specific dimension, scaled by f.
                for (int k = 0; k < r.specifics; ++k) {
                    double* ck = w.conditional.data() + static_cast<std::size_t>(k) * g_count;
                    const double* scale = w.scale.data() + static_cast<std::size_t>(k) * gg;
                    for (int g = 0; g < gg; ++g) {
                        const double pg = f * general[g] * scale[g];
                        for (int t = 0; t < q; ++t) ck[g * q + t] *= pg;
                    }
                }
                for (int g = 0; g < gg; ++g) general[g] *= f;
                if (totals) {
                    double* n = chunk_sums + stride * static_cast<std::size_t>(weights.groups > 1 ? group_of(s, l) : 0);
                    for (int g = 0; g < gg; ++g) n[g] += general[g];
                    for (int k = 0; k < r.specifics; ++k) {
                        const double* joint = w.conditional.data() + static_cast<std::size_t>(k) * g_count;
                        double* nk = n + gg + static_cast<std::size_t>(k) * q;
                        for (int g = 0; g < gg; ++g)
                            for (int t = 0; t < q; ++t) nk[t] += joint[g * q + t];
                    }
                }
                s.for_each_response(l, [&](int i, int category) {
                    double* row = acc + s.row_offset(i, category);
                    const int k = item_specific[i];
                    if (k < 0) {
                        for (int g = 0; g < gg; ++g) row[static_cast<std::size_t>(g) * q] += general[g];
                        return;
                    }
                    const double* joint = w.conditional.data() + static_cast<std::size_t>(k) * g_count;
                    QUENMIRE_OMP(omp simd)
                    for (std::size_t n = 0; n < g_count; ++n) row[n] += joint[n];
                });
            }
        });
    });
    trap.rethrow();
    // The chunks' counts added in chunk order, entries in parallel.
    const std::size_t rows = s.table_rows();
    const double* buffers = s.chunk_counts.data();
    parallel_for(static_cast<long>(rows), static_cast<double>(line) * c.chunks, [&](long row) {
        double* out = s.expected_counts.data() + static_cast<std::size_t>(row) * g_count;
        std::fill(out, out + g_count, 0.0);
        for (int k = 0; k < c.chunks; ++k) {
            const double* in = buffers + static_cast<std::size_t>(k) * line + static_cast<std::size_t>(row) * g_count;
            for (std::size_t n = 0; n < g_count; ++n) out[n] += in[n];
        }
    });
    if (totals) {
        s.reduced_totals.assign(chunk_totals, 0.0);
        for (int k = 0; k < c.chunks; ++k)
            for (std::size_t e = 0; e < chunk_totals; ++e)
                s.reduced_totals[e] += group_totals[static_cast<std::size_t>(k) * chunk_totals + e];
    }
    s.posterior_loglik = weighted_sum(s);
}

double reduced_log_likelihood_from_table(state& s) {
    ensure_logs(s);
    for_each_reduced_posterior(s, [&](int l, double loglik, const workspace&) {
        s.pattern_loglik[static_cast<std::size_t>(l)] = loglik;
    });
    return weighted_sum(s);
}

void reduced_eap_from_table(state& s, std::vector<column_vector>& mean, std::vector<column_vector>& sd) {
    const reduction& r = *s.reduced;
    const int d = s.dims;
    const int gg = r.general_nodes;
    const int q = r.specific_nodes;
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    ensure_logs(s);
    mean.assign(static_cast<std::size_t>(s.pattern_count), column_vector(d));
    sd.assign(static_cast<std::size_t>(s.pattern_count), column_vector(d));
    for_each_reduced_posterior(s, [&](int l, double, const workspace& w) {
        column_vector& m = mean[static_cast<std::size_t>(l)];
        column_vector& v = sd[static_cast<std::size_t>(l)];
        for (int k = 0; k < d; ++k) {
            const int sp = r.dimension_specific[static_cast<std::size_t>(k)];
            // The posterior weight of node n on dimension k and its coordinate.
            const auto each = [&](auto f) {
                for (int g = 0; g < gg; ++g) {
                    double pg = w.general[static_cast<std::size_t>(g)];
                    if (sp < 0) {
                        f(pg, s.nodes.rows[static_cast<std::size_t>(g) * q][static_cast<std::size_t>(k)]);
                        continue;
                    }
                    const double* c = w.conditional.data() + static_cast<std::size_t>(sp) * g_count +
                                      static_cast<std::size_t>(g) * q;
                    pg *= w.scale[static_cast<std::size_t>(sp) * gg + g];
                    for (int t = 0; t < q; ++t)
                        f(pg * c[t], s.nodes.rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)]);
                }
            };
            double centre = 0.0;
            each([&](double p, double x) { centre += p * x; });
            double spread = 0.0;
            each([&](double p, double x) { spread += p * (x - centre) * (x - centre); });
            m(k) = centre;
            v(k) = std::sqrt(spread);
        }
    });
}


void check_reduced_latent(const latent_distribution& latent, const reduction& r) {
    const auto refuse = [](const std::string& what) { throw std::invalid_argument("the bifactor reduction " + what); };
    if (!latent.point_density.empty() || latent.shifted()) refuse("takes normal traits on a grid, without covariates");
    const int d = latent.dims();
    if (static_cast<int>(r.dimension_specific.size()) != d) refuse("needs one entry per dimension");
    for (int k = 0; k < latent.groups(); ++k) {
        if (latent.is_histogram(k)) refuse("takes normal traits, not a histogram");
        const column_vector& p = latent.parameters[static_cast<std::size_t>(k)];
        const std::vector<char>& f = latent.free[static_cast<std::size_t>(k)];
        long e = 2L * d;
        for (int i = 1; i < d; ++i)
            for (int j = 0; j < i; ++j, ++e) {
                const bool general_pair = r.dimension_specific[static_cast<std::size_t>(i)] < 0 &&
                                          r.dimension_specific[static_cast<std::size_t>(j)] < 0;
                if (!general_pair && (p(e) != 0.0 || f[static_cast<std::size_t>(e)]))
                    refuse("holds the correlations of the specific traits at 0, but group " + std::to_string(k + 1) +
                           " has one between traits " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                           " that is not 0 or is free");
            }
    }
}

void reduced_reweight(const latent_distribution& latent, state& s) {
    const reduction& r = *s.reduced;
    const std::size_t stride = reduced_weights_stride(r);
    const std::vector<latent_block> blocks = latent_blocks(s, r);
    s.reduced_weights.resize(stride * static_cast<std::size_t>(latent.groups()));
    for (const latent_block& b : blocks) {
        const latent_distribution shape(static_cast<int>(b.dims.size()), 0);
        for (int k = 0; k < latent.groups(); ++k)
            shape.node_weights(block_vector(b, latent.parameters[static_cast<std::size_t>(k)]), b.nodes,
                               s.reduced_weights.data() + static_cast<std::size_t>(k) * stride + b.offset);
    }
}

double reduced_latent_objective(const state& s, int k, const column_vector& z) {
    const reduction& r = *s.reduced;
    const double* n = s.reduced_totals.data() + static_cast<std::size_t>(k) * reduced_weights_stride(r);
    double sum = 0.0;
    std::vector<double> work;
    for (const latent_block& b : latent_blocks(s, r)) {
        const latent_distribution shape(static_cast<int>(b.dims.size()), 0);
        work.resize(b.nodes.rows.size());
        sum += block_objective(shape, b, block_vector(b, z), n + b.offset, work);
    }
    return sum;
}

double reduced_latent_step(latent_distribution& latent, state& s) {
    const reduction& r = *s.reduced;
    const std::size_t stride = reduced_weights_stride(r);
    const std::vector<latent_block> blocks = latent_blocks(s, r);
    double largest = 0.0;
    std::vector<double> work;
    for (int k = 0; k < latent.groups(); ++k) {
        column_vector& p = latent.parameters[static_cast<std::size_t>(k)];
        const std::vector<char>& f = latent.free[static_cast<std::size_t>(k)];
        const double* n = s.reduced_totals.data() + static_cast<std::size_t>(k) * stride;
        for (const latent_block& b : blocks) {
            std::vector<long> free;
            for (std::size_t e = 0; e < b.entries.size(); ++e)
                if (f[static_cast<std::size_t>(b.entries[e])]) free.push_back(static_cast<long>(e));
            if (free.empty()) continue;
            const double* nb = n + b.offset;
            double total = 0.0;
            for (std::size_t g = 0; g < b.nodes.rows.size(); ++g) total += nb[g];
            if (!(total > 0.0)) continue;
            const int dims = static_cast<int>(b.dims.size());
            const latent_distribution shape(dims, 0);
            work.resize(b.nodes.rows.size());
            // Per examinee, as on the product grid.
            const auto objective = [&](const column_vector& z) {
                return block_objective(shape, b, z, nb, work) / total;
            };
            column_vector z = block_vector(b, p);
            const column_vector before = z;
            masked_search(objective, free, z, latent_minimum_change);
            // The changes on the scale of the means, SDs and correlation.
            for (long e = 0; e < z.size(); ++e) {
                const double change = e < dims ? std::fabs(z(e) - before(e))
                                    : e < 2 * dims ? std::fabs(std::exp(z(e)) - std::exp(before(e)))
                                                   : std::fabs(std::tanh(z(e)) - std::tanh(before(e)));
                if (std::isnan(change)) return change;
                largest = std::max(largest, change);
                p(b.entries[static_cast<std::size_t>(e)]) = z(e);
            }
        }
    }
    reduced_reweight(latent, s);
    return largest;
}
}  // namespace engine
}  // namespace quenmire
