# Linking two separate calibrations through their common items: the linear
# map theta_to = A theta_from + B that puts the first fit's scale on the
# second's, by the moments of the common items' parameters (mean/mean,
# mean/sigma) or by their characteristic curves (Haebara: the category
# curves; Stocking-Lord: the test curve), with delta-method standard errors
# from both fits' covariance matrices. The curves come from the core's kinds
# (item_probabilities()), so every family of one dimension links alike.

irt_link <- function(from, to, method = c("stocking-lord", "haebara", "mean/sigma", "mean/mean"),
                     items = NULL, se = TRUE) {
  check_fit_argument(from, "from")
  check_fit_argument(to, "to")
  method <- match_name(method, c("stocking-lord", "haebara", "mean/sigma", "mean/mean"), "method",
                       c(sl = "stocking-lord", "stocking_lord" = "stocking-lord",
                         "mean-sigma" = "mean/sigma", "mean-mean" = "mean/mean"))
  se <- check_flag(se, "se")
  for (f in list(from, to)) if (f$dims != 1L) stop_input("irt_link() links fits in one dimension")
  common <- link_items(from, to, items)
  if (method %in% c("mean/mean", "mean/sigma") && any(from$layout$kinds[common$from] == "nominal"))
    stop_input("method = \"%s\" needs item locations, which nominal items do not have; use \"stocking-lord\" or \"haebara\"",
               method)
  solve <- function(pf, pt) link_solve(method, with_parameters(from, pf), with_parameters(to, pt), common)
  estimate <- solve(coef(from), coef(to))
  covariance <- NULL
  if (se) covariance <- link_covariance(method, from, to, common, estimate)
  out <- list(method = method, A = estimate[["A"]], B = estimate[["B"]],
              se = if (is.null(covariance)) c(A = NA_real_, B = NA_real_) else sqrt(diag(covariance)),
              vcov = covariance, items = rownames(coef(to))[common$to],
              parameters = rescale_parameters(from, estimate[["A"]], estimate[["B"]]))
  class(out) <- "quenmire_link"
  out
}

print.quenmire_link <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of a link")
  cat(sprintf("Linking by %s through %d common items: theta_to = A theta_from + B\n", x$method,
              length(x$items)))
  table <- cbind(estimate = c(A = x$A, B = x$B), se = x$se)
  print(round(table, digits))
  invisible(x)
}

# Traits (and their standard errors) of the first fit on the second fit's
# scale.
link_scores <- function(link, theta, se = NULL) {
  if (!inherits(link, "quenmire_link")) stop_input("link must be the result of irt_link()")
  if (!is.numeric(theta)) stop_input("theta must be numeric")
  out <- link$A * theta + link$B
  if (is.null(se)) return(out)
  if (!is.numeric(se) || length(se) != length(theta)) stop_input("se must be numeric, one value per theta")
  list(theta = out, se = link$A * se)
}

# The common items: by name in both fits (or those given), with the same
# kind and categories.
link_items <- function(from, to, items) {
  a <- rownames(coef(from))
  b <- rownames(coef(to))
  names <- if (is.null(items)) intersect(a, b) else items
  if (!is.character(names)) stop_input("items must be item names that both fits have")
  missing <- setdiff(names, intersect(a, b))
  if (length(missing)) stop_input("items names item(s) not in both fits: %s", paste(missing, collapse = ", "))
  if (length(names) < 2L)
    stop_input("linking needs at least two common items (items of the same name in both fits); the fits share %d",
               length(names))
  i <- match(names, a)
  j <- match(names, b)
  same <- from$layout$kinds[i] == to$layout$kinds[j] & from$categories[i] == to$categories[j]
  if (!all(same))
    stop_input("common item(s) %s have another model or number of categories in the two fits",
               paste(names[!same], collapse = ", "))
  list(from = i, to = j)
}

# A fit with other item parameters (layout of coef()): what the curves and
# the moments are computed from.
with_parameters <- function(fit, parameters) {
  fit$core$zetas <- unname(parameters)
  fit$coefficients <- parameters
  fit
}

# A and B of one method from two fits.
link_solve <- function(method, from, to, common) {
  if (method %in% c("mean/mean", "mean/sigma")) {
    lf <- item_locations(from, common$from)
    lt <- item_locations(to, common$to)
    A <- if (method == "mean/mean") mean(lf$slopes) / mean(lt$slopes)
         else stats::sd(lt$locations) / stats::sd(lf$locations)
    return(c(A = A, B = mean(lt$locations) - A * mean(lf$locations)))
  }
  start <- tryCatch(link_solve("mean/sigma", from, to, common), error = function(e) c(A = 1, B = 0))
  if (!all(is.finite(start)) || start[["A"]] <= 0) start <- c(A = 1, B = 0)
  criterion <- link_criterion(method, from, to, common)
  found <- stats::optim(c(log(start[["A"]]), start[["B"]]), function(v) criterion(exp(v[1]), v[2]),
                        method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  c(A = exp(found$par[1]), B = found$par[2])
}

# The criterion of a curve method as a function of A and B, over the second
# fit's grid: Haebara's squared differences of the category curves summed
# over the common items, or Stocking-Lord's squared difference of the test
# curves of the common items.
link_criterion <- function(method, from, to, common) {
  nodes <- to$grid$nodes
  w <- node_weights(to)
  target <- item_probabilities(to, nodes, common$to)
  expected <- function(probs) Reduce(`+`, lapply(probs, function(p) drop(p %*% (seq_len(ncol(p)) - 1))))
  target_curve <- expected(target)
  function(A, B) {
    moved <- item_probabilities(from, (nodes - B) / A, common$from)
    if (method == "haebara")
      sum(w * Reduce(`+`, Map(function(p, q) rowSums((p - q)^2), target, moved)))
    else sum(w * (target_curve - expected(moved))^2)
  }
}

# Slopes and item locations (b = -d / a per intercept; for rating scale
# items the steps d + t) of the given items of a one-dimensional fit.
item_locations <- function(fit, rows) {
  p <- coef(fit)
  slopes <- p[rows, "a1"]
  locations <- unlist(lapply(seq_along(rows), function(k) {
    r <- p[rows[k], ]
    d <- r[grepl("^d[0-9]*$", names(r)) & !is.na(r)]
    if (any(grepl("^t[0-9]+$", names(r)))) d <- r[["d"]] + r[grepl("^t[0-9]+$", names(r)) & !is.na(r)]
    -unname(d) / slopes[k]
  }))
  list(slopes = slopes, locations = locations)
}

# The first fit's item parameters on the second's scale: with theta =
# (theta_to - B) / A every slope becomes a / A and every intercept
# d - a B / A, with a the slope it goes with (for nominal items the
# category's); thresholds, guessing and upper asymptotes stay.
rescale_parameters <- function(fit, A, B) {
  p <- coef(fit)
  columns <- colnames(p)
  out <- p
  slope_columns <- grepl("^a1(\\.[0-9]+)?$", columns)
  out[, slope_columns] <- p[, slope_columns] / A
  for (column in columns[grepl("^d[0-9]*$", columns)]) {
    category <- sub("^d", "", column)
    nominal <- paste0("a1.", category)
    slope <- if (nominal %in% columns) ifelse(is.na(p[, nominal]), p[, "a1"], p[, nominal]) else p[, "a1"]
    out[, column] <- p[, column] - slope * B / A
  }
  out
}

# Covariance of (A, B) by the delta method over the free parameters of
# both fits (independent samples): derivatives of the solution by central
# differences for the moment methods, and through the optimality condition
# of the criterion (implicit differentiation) for the curve methods.
link_covariance <- function(method, from, to, common, estimate) {
  blocks <- list(from = from, to = to)
  vcovs <- lapply(blocks, function(f) tryCatch(stats::vcov(f), error = function(e) NULL))
  if (any(vapply(vcovs, is.null, logical(1)))) {
    warning("a fit has no covariance matrix of its estimates, so the standard errors of A and B are NA; fit with se = TRUE",
            call. = FALSE)
    return(NULL)
  }
  h <- 1e-5
  theta <- c(log(estimate[["A"]]), estimate[["B"]])
  gradient_at <- function(criterion, v) {
    vapply(1:2, function(k) {
      e <- c(0, 0)
      e[k] <- h
      (criterion(exp(v[1] + e[1]), v[2] + e[2]) - criterion(exp(v[1] - e[1]), v[2] - e[2])) / (2 * h)
    }, numeric(1))
  }
  solution <- function(f, t) {
    if (method %in% c("mean/mean", "mean/sigma")) {
      s <- link_solve(method, f, t, common)
      return(c(log(s[["A"]]), s[["B"]]))
    }
    gradient_at(link_criterion(method, f, t, common), theta)
  }
  base <- list(from = from, to = to)
  columns <- list()
  for (side in names(blocks)) {
    fit <- blocks[[side]]
    names <- rownames(vcovs[[side]])
    p <- coef(fit)
    for (name in names) {
      cells <- parameter_cells(fit, name)
      if (!nrow(cells)) next
      shifted <- function(delta) {
        q <- p
        q[cells] <- q[cells] + delta
        f <- base
        f[[side]] <- with_parameters(fit, q)
        solution(f$from, f$to)
      }
      columns[[paste(side, name)]] <- (shifted(h) - shifted(-h)) / (2 * h)
    }
  }
  J <- do.call(cbind, columns)
  if (!method %in% c("mean/mean", "mean/sigma")) {
    criterion <- link_criterion(method, from, to, common)
    second <- sapply(1:2, function(k) {
      e <- c(0, 0)
      e[k] <- h
      (gradient_at(criterion, theta + e) - gradient_at(criterion, theta - e)) / (2 * h)
    })
    J <- -solve(second, J)
  }
  used <- sub("^(from|to) ", "", colnames(J))
  side <- sub(" .*$", "", colnames(J))
  V <- matrix(0, ncol(J), ncol(J))
  for (s in names(blocks)) {
    k <- which(side == s)
    V[k, k] <- vcovs[[s]][used[k], used[k], drop = FALSE]
  }
  log_scale <- J %*% V %*% t(J)
  # From (log A, B) to (A, B).
  D <- diag(c(estimate[["A"]], 1))
  out <- D %*% log_scale %*% D
  dimnames(out) <- list(c("A", "B"), c("A", "B"))
  out
}

# The cells of coef(fit) that a parameter of vcov(fit), named
# "item:column", stands for: the cell itself and the cells that share it.
parameter_cells <- function(fit, name) {
  p <- coef(fit)
  item <- sub(":[^:]*$", "", name)
  column <- sub("^.*:", "", name)
  i <- match(item, rownames(p))
  j <- match(column, colnames(p))
  if (is.na(i) || is.na(j)) return(matrix(integer(0), 0, 2))
  shared <- fit$shared
  if (shared[i, j] > 0) return(which(shared == shared[i, j], arr.ind = TRUE))
  cbind(i, j)
}

# Equating two forms' summed scores through their item parameters on one
# scale (the first fit moved by a link, or both already on one scale):
# true-score equating maps a score x of the first form to the second
# form's expected score at the trait where the first form's expected score
# is x; observed-score equating maps the model's summed-score
# distributions of both forms in the second fit's population onto each
# other by equipercentile equating (percentile ranks of discrete scores,
# continuized by uniform spreading).
irt_equate <- function(from, to, link = NULL, method = c("true-score", "observed-score")) {
  check_fit_argument(from, "from")
  check_fit_argument(to, "to")
  method <- match_name(method, c("true-score", "observed-score"), "method",
                       c(true = "true-score", observed = "observed-score"))
  for (f in list(from, to)) if (f$dims != 1L) stop_input("irt_equate() equates forms of fits in one dimension")
  if (!is.null(link)) {
    if (!inherits(link, "quenmire_link")) stop_input("link must be the result of irt_link(from, to)")
    from <- with_parameters(from, link$parameters)
  }
  maximum <- sum(from$categories - 1L)
  scores <- 0:maximum
  if (method == "true-score") {
    # Scores at or below the lower asymptote, and the maximum, have no
    # finite trait: they map to the other form's asymptote and maximum.
    theta <- suppressWarnings(expected_score_inverse(from, scores, range = c(-20, 20)))
    equated <- ifelse(is.na(theta), NA_real_, 0)
    inside <- !is.na(theta)
    equated[inside] <- expected_score(to, theta[inside])
    low <- expected_score(from, -20)
    equated[!inside & scores <= low] <- expected_score(to, -20)
    equated[!inside & scores >= maximum] <- sum(to$categories - 1L)
    below <- !inside & scores > 0 & scores <= low
    if (any(below))
      message(sprintf("true-score equating: scores %s lie at or below the first form's lower asymptote (%s) and were mapped to the second form's",
                      paste(scores[below], collapse = ", "), format(low, digits = 4)))
    out <- data.frame(score = scores, theta = theta, equated = equated)
  } else {
    nodes <- to$grid$nodes
    w <- node_weights(to)
    distribution <- function(fit) colSums(summed_score_likelihood(item_probabilities(fit, nodes), nrow(nodes)) * w)
    fx <- distribution(from)
    fy <- distribution(to)
    out <- data.frame(score = scores, probability = fx, equated = equipercentile(fx, fy))
  }
  structure(out, method = method, class = c("quenmire_equating", "data.frame"))
}

# Equipercentile equating of discrete score distributions fx (scores 0 ...)
# onto fy: the percentile rank F(x - 1) + f(x) / 2 of each x, and the score
# of the second distribution with that rank, scores spread uniformly over
# [y - 1/2, y + 1/2].
equipercentile <- function(fx, fy) {
  Fx <- cumsum(fx)
  Fy <- cumsum(fy)
  rank <- c(0, Fx[-length(Fx)]) + fx / 2
  vapply(rank, function(p) {
    upper <- which(Fy > p)[1]
    if (is.na(upper)) return(length(fy) - 0.5)
    below <- if (upper > 1L) Fy[upper - 1L] else 0
    (p - below) / fy[upper] + (upper - 1L) - 0.5
  }, numeric(1))
}

print.quenmire_equating <- function(x, digits = 4, ...) {
  refuse_unused(..., call = "print() of an equating table")
  cat(sprintf("IRT %s equating of the first form's summed scores onto the second form's\n", attr(x, "method")))
  table <- as.data.frame(x)
  numeric <- vapply(table, is.numeric, logical(1))
  table[numeric] <- lapply(table[numeric], round, digits)
  print(table, row.names = FALSE)
  invisible(x)
}
