# person_fit(): the standardised log-likelihood Zh (lz) and the infit and
# outfit mean squares of each examinee over the items the examinee
# answered, at the examinee's EAP score; for a fit of several groups each
# examinee under the group's items and trait distribution.

person_fit <- function(fit) {
  check_fit_argument(fit, groups = TRUE)
  views <- group_views(fit, "person_fit")
  parts <- lapply(views, function(view) {
    cases <- answered_cases(view, "person_fit")
    values <- view_person_fit(view, cases)
    rows <- if (is.null(view$view)) cases$rows else view$view$rows[cases$rows]
    list(values = values, rows = rows)
  })
  values <- do.call(rbind, lapply(parts, `[[`, "values"))
  rows <- unlist(lapply(parts, `[[`, "rows"))
  as.data.frame(original_rows(fit, values, rows))
}

view_person_fit <- function(fit, cases) {
  scores <- cases$scores
  theta <- eap_scores(fit, cases$rows)
  m <- answered_moments(plugin_moments(fit, theta, scores), scores)

  zh <- (rowSums(m$logp) - rowSums(m$logp_mean)) / sqrt(rowSums(m$logp_variance))
  items <- rowSums(m$answered)
  outfit <- rowSums(m$square / m$variance, na.rm = TRUE) / items
  infit <- rowSums(m$square) / rowSums(m$variance)
  q_out <- sqrt(pmax(rowSums(m$kurtosis / m$variance^2, na.rm = TRUE) / items^2 - 1 / items, 0))
  q_in <- sqrt(pmax(rowSums(m$kurtosis - m$variance^2), 0)) / rowSums(m$variance)

  cbind(theta, Zh = zh, outfit = outfit, z_outfit = wilson_hilferty(outfit, q_out),
        infit = infit, z_infit = wilson_hilferty(infit, q_in))
}
