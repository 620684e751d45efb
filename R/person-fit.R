# person_fit(): the standardised log-likelihood Zh (lz) and the infit and
# outfit mean squares of each examinee, at the examinee's EAP score.

person_fit <- function(fit) {
  check_fit_argument(fit)
  cases <- complete_cases(fit, "person_fit")
  scores <- cases$scores
  theta <- eap_scores(fit, cases$rows)
  m <- plugin_moments(fit, theta, scores)

  zh <- (rowSums(m$logp) - rowSums(m$logp_mean)) / sqrt(rowSums(m$logp_variance))
  items <- ncol(scores)
  square <- (scores - m$expected)^2
  outfit <- rowSums(square / m$variance) / items
  infit <- rowSums(square) / rowSums(m$variance)
  q_out <- sqrt(pmax(rowSums(m$kurtosis / m$variance^2) / items^2 - 1 / items, 0))
  q_in <- sqrt(pmax(rowSums(m$kurtosis - m$variance^2), 0)) / rowSums(m$variance)

  values <- cbind(theta, Zh = zh, outfit = outfit, z_outfit = wilson_hilferty(outfit, q_out),
                  infit = infit, z_infit = wilson_hilferty(infit, q_in))
  as.data.frame(original_rows(fit, values, cases$rows))
}
