// The latent distribution as a part of the model: a multivariate normal
// trait per group of examinees, whose means, standard deviations and
// correlations may be estimated. On the fixed quadrature grid the normal
// distribution is represented by node weights proportional to its density,
// normalised over the nodes; the latent-distribution step of EM maximises
// the latent part of the expected complete-data log-likelihood,
//   sum_g n_kg log w_kg(mean, covariance),
// over each group's posterior node totals n_kg. With the normalisation inside
// the objective this is the exact M-step of the model on the discrete grid,
// so EM keeps increasing that model's marginal likelihood; the posterior
// moments would only approximate it, by as much as the grid's quadrature
// error of the moments.
//
// A group may instead have an empirical histogram as its density (one
// dimension): its node weights themselves are the parameters. Their latent
// step is closed-form, w_g = n_g / sum_h n_h, optionally smoothed, and for a
// group whose location and scale identify the model (the reference group)
// the weights are then moved back to mean 0 and SD 1: the density of
// (theta - m) / s is interpolated linearly onto the fixed nodes. A
// histogram group may instead follow a Davidian curve (see `davidian`),
// whose latent step is a search over its coefficients.
#ifndef QUENMIRE_ENGINE_LATENT_DISTRIBUTION_H
#define QUENMIRE_ENGINE_LATENT_DISTRIBUTION_H

#include <vector>

#include "engine/state.h"
#include "matrix.h"
#include "numeric/types.h"

namespace quenmire {
namespace engine {

// One group's parameter vector (d dimensions):
//   entries 0 ... d - 1:   the means;
//   entries d ... 2d - 1:  the logarithms of the standard deviations;
//   then d(d - 1)/2 entries, row by row below the diagonal (2,1), (3,1),
//   (3,2), ...: atanh of the canonical partial correlations, which build
//   the Cholesky factor of the correlation matrix (any real values give a
//   positive definite matrix; all 0 is the identity).
class latent_distribution {
public:
    latent_distribution() = default;
    // `groups` groups of standard normal traits in `dims` dimensions,
    // nothing free.
    latent_distribution(int dims, int groups);

    static long length(int dims) { return 2L * dims + static_cast<long>(dims) * (dims - 1) / 2; }
    int dims() const { return dims_; }
    int groups() const { return static_cast<int>(parameters.size()); }
    bool any_free() const;

    std::vector<column_vector> parameters;  // per group
    std::vector<std::vector<char>> free;    // per group, per entry

    // Per node: the log density (up to a constant) of the distribution the
    // nodes were drawn from, when they are a point set that samples a trait
    // distribution (quasi-Monte Carlo) rather than a grid; empty for a grid.
    // The normal group's node weights are then importance weights, its
    // density over this one, so that each node stands for its share of the
    // point set's own distribution.
    std::vector<double> point_density;

    // Per group: its histogram's node weights (G values summing to 1), or
    // empty for a normal group. The nodes are those of the grid, one
    // dimension, increasing and equally spaced (checked by the driver).
    std::vector<std::vector<double>> histogram;
    // Per group: 0 the histogram stays as it is; 1 the latent step
    // estimates it; 2 it estimates it and moves it to mean 0 and SD 1.
    std::vector<char> histogram_step;
    // Passes of the [1, 2, 1] / 4 kernel over each estimated histogram
    // before it is standardised (0: none).
    int smoothing = 0;
    // The grid's nodes (one dimension), for the histogram's log density.
    std::vector<double> histogram_nodes;
    // Per estimated histogram group: empty, or the k angles of a Davidian
    // curve of degree k (Woods & Lin, 2009), whose node weights the
    // histogram then holds. The curve is the density of
    //   theta = mean + sd (z - mu_m) / sigma_m,  z ~ P_m(z)^2 phi(z) / c_m,
    // with P_m the polynomial of coefficients m_0 ... m_k (a unit vector in
    // spherical coordinates: m_0 = cos a_1, m_1 = sin a_1 cos a_2, ...,
    // m_k = sin a_1 ... sin a_k; all angles 0 is the normal), mu_m and
    // sigma_m the mean and SD of z, and mean and sd the group's normal
    // entries (free where its flags say so). The latent step maximises
    // sum_g n_g log w_g over the angles and those free entries.
    std::vector<column_vector> davidian;

    // A latent regression (engine/latent_regression.h): per pattern, the
    // shift of its group's mean, d values from l * d on (the means x_l'B;
    // the groups' own means are then held at 0). Empty: no shift. With a
    // shift, reweight() gives every pattern node weights of its own and
    // pattern_log_density() the shifted density.
    std::vector<double> pattern_shift;
    bool shifted() const { return !pattern_shift.empty(); }
    // log_density() of group k at `point` minus pattern l's shift.
    double pattern_log_density(int pattern, int group, const std::vector<double>& point) const;

    bool is_histogram(int group) const {
        return static_cast<std::size_t>(group) < histogram.size() &&
               !histogram[static_cast<std::size_t>(group)].empty();
    }

    // Lower Cholesky factor of a group's covariance matrix (d x d, row-major).
    void cholesky(const column_vector& p, std::vector<double>& out) const;
    // Mean (d) and covariance matrix (d x d, row-major) of group k (of its
    // weights on the nodes for a histogram).
    void moments(int group, std::vector<double>& mean, std::vector<double>& covariance) const;
    // Log density of group k at a point of d values: normal, or for a
    // histogram that of the mixture of normals N(x_g, h^2) at its nodes x_g
    // (spacing h) weighted by its weights: smooth, with normal tails, for
    // MAP scores and plausible values.
    double log_density(int group, const std::vector<double>& point) const;

    // Node weights of parameter vector p on the nodes: the density at each,
    // normalised to sum 1, into out (G values).
    void node_weights(const column_vector& p, const matrix<double>& nodes, double* out) const;
    // Their logarithms, without underflow far from the mean.
    void log_node_weights(const column_vector& p, const matrix<double>& nodes, double* out) const;

    // Writes every group's node weights into the state (`weights` for one
    // group, `group_weights` for several); with a shift, every pattern's
    // (`pattern_weights`, the normal density at the nodes around its
    // shifted mean, normalised over the nodes).
    void reweight(state& s) const;

    // The latent-distribution step after an E-step: from each group's
    // posterior node totals (its row of expected_counts; see
    // state::group_rows), the search over its free entries, then the new
    // node weights. Returns the largest change over the free entries, on the
    // scale of the means, standard deviations and correlations (NaN when
    // one is NaN; 0 when nothing is free); for a histogram, its largest
    // change of a node weight (the weights sum to 1).
    // Throws: dlib::error when the objective is not finite.
    double step(state& s);

    // The histogram step of one group from its posterior node totals n.
    // Returns the change as for step().
    double histogram_update(int group, const double* n, int g_count);
    // The Davidian step of one group, as step(); the change is that of its
    // largest node weight.
    double davidian_update(int group, const double* n, int g_count);
    // The node weights of a Davidian curve: q holds the group's normal
    // entries (mean, log SD) then the k angles; into out (G values).
    void davidian_weights(const column_vector& q, long degree, double* out) const;
    // The coefficients m_0 ... m_k of angles a_1 ... a_k (q from entry 2).
    static std::vector<double> davidian_coefficients(const column_vector& q, long degree);

private:
    int dims_ = 0;
    // -q_g / 2 at every node, minus half the squared Mahalanobis distance,
    // less the point set's log density where there is one.
    void log_kernel(const column_vector& p, const matrix<double>& nodes, double* out) const;
};

// The latent step of an EM run whose latent distribution stays as it is.
struct fixed_latent_distribution {
    double step(state&) { return 0.0; }
};

// The latent step of an EM run that estimates the latent distribution.
struct estimated_latent_distribution {
    latent_distribution* latent;
    double step(state& s) { return latent->step(s); }
};

}  // namespace engine
}  // namespace quenmire

#endif
