// Latent regression: every examinee's trait mean is linear in the
// examinee's covariates, mean_l = x_l'B (B has one column per dimension),
// around the residual covariance of the examinee's group (the group's
// latent distribution with its means held at 0). On the fixed grid each
// examinee's prior is the normal density at the nodes around its own mean,
// normalised over the nodes (state::pattern_weights), so that examinees
// with different covariates are never pooled into one pattern.
//
// The latent step after each E-step uses each examinee's posterior mean
// m_l and covariance V_l on the grid, and the mean q_l and covariance Q_l
// of its prior on the grid. With Omega = Sigma^-1 the gradient of the
// marginal log-likelihood in B is sum_l f_l x_l Omega (m_l - q_l)', so the
// coefficients move by the weighted least squares step on m_l - q_l:
//   vec(B) += (sum_l f_l Omega_l (x) x_l x_l')^-1 sum_l f_l Omega_l (m_l - q_l) (x) x_l,
// whose fixed point is where that gradient vanishes on the grid (with a
// continuous prior, q_l = x_l'B, it is the usual regression on the
// posterior means). The residual covariance of a group moves likewise to
//   Sigma + mean_l [ V_l + (m_l - mu_l)(m_l - mu_l)' - Q_l - (q_l - mu_l)(q_l - mu_l)' ],
// when all its entries are free, and otherwise to the nearest normal
// covariance of its free form (the maximum of -log|S| - tr(S^-1 T)).
#ifndef QUENMIRE_ENGINE_LATENT_REGRESSION_H
#define QUENMIRE_ENGINE_LATENT_REGRESSION_H

#include <string>
#include <vector>

#include "engine/latent_distribution.h"
#include "engine/state.h"
#include "numeric/squared_extrapolation.h"

namespace quenmire {
namespace engine {

class latent_regression {
public:
    int covariate_count = 0;           // p; 0: no regression
    int dims = 0;                      // d
    std::vector<double> covariates;    // N x p, examinee l from l * p on
    std::vector<double> coefficients;  // p x d, entry (j, k) at j * d + k
    std::vector<char> free;            // p x d flags, as coefficients

    bool active() const { return covariate_count > 0; }

    std::vector<std::string> names;    // p: the columns' names, for messages

    // Forms the covariates' weighted cross-products per group (once per
    // estimation) and refuses linearly dependent columns.
    // Throws: std::invalid_argument naming the first column (by `names`)
    // that is a linear combination of the columns before it, by a Cholesky
    // factorisation of the cross-products scaled to unit diagonal (less
    // than 1e-9 of its scaled square remains).
    void prepare(const state& s, int groups);

    // Sets every pattern's mean x_l'B as the latent distribution's shift.
    // Requires: one pattern per examinee, in the covariates' order.
    void shift(latent_distribution& latent, int patterns) const { shift(coefficients, latent, patterns); }
    // The same with the coefficients b (p x d, as `coefficients`).
    void shift(const std::vector<double>& b, latent_distribution& latent, int patterns) const;

    // The latent step after an E-step (the probability table of the
    // E-step's parameters is still in s): the coefficients, then the free
    // entries of every group's residual covariance, then the shift and the
    // node weights. Returns the largest change of a coefficient, a residual
    // SD or a residual correlation (NaN when one is NaN).
    double step(state& s, latent_distribution& latent);

private:
    // Per group, sum_l f_l x_l x_l' (p x p), formed at the first step.
    std::vector<std::vector<double>> crossproducts_;
    void form_crossproducts(const state& s, int groups);
    // Per examinee: posterior mean and covariance, prior mean and
    // covariance on the grid (d + d^2 + d + d^2 values).
    void moments(state& s, std::vector<double>& out) const;
};

// The pattern table of a latent regression: every response row a pattern
// of its own (in row order), with its case weight (or 1) as its frequency
// and, for several groups (row_groups not empty), its group.
void build_individual_patterns(state& s, const matrix<signed char>& responses,
                               const std::vector<double>& case_weights,
                               const std::vector<int>& row_groups);

// The latent step of an EM run with a latent regression. Its coefficients
// and the residual distributions' vectors move with the item parameters in
// the squared extrapolation (engine/em.h), which would otherwise leave them
// to plain EM steps, as slow as the share of the trait's information that
// the responses leave missing.
struct regression_latent_step {
    latent_regression* regression;
    latent_distribution* latent;
    extra_history slots;
    double step(state& s) { return regression->step(s, *latent); }
    extra_history& history() { return slots; }
    // The coefficients, then every group's vector.
    void keep(int slot);
    void restore(state& s, int slot);
};

}  // namespace engine
}  // namespace quenmire

#endif
