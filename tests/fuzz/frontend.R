# Malformed-input campaign against the R front end: irt_fit(), irt_scores(),
# quadrature_grid(), quenmire_threads() and the methods of a fit (print,
# summary, coef, logLik, nobs, AIC, BIC, plot).
#
# frontend_calls() draws random calls in the shape of fuzz_calls() (fuzz.R):
# a valid call, then a few mutations of its arguments as a user could make
# them (wrong types and shapes, NA, NaN, +-Inf, names that do not match,
# factor, text and date columns, weights and grids of every wrong kind,
# misspelt names, objects that are not fits). run_campaign() runs them in
# child processes through worker.R, which calls these functions by name.
# frontend_report() adds the checks on the messages: none may name an
# internal variable of the package or of the core, and none may be one of
# base R's messages for an unguarded operation.
#
# Needs Quenmire loaded (the calls carry fits made here). Used by
# tests/fuzz/run.R (--frontend=N) and by the testthat suite.

frontend_entries <- c("irt_fit", "irt_scores", "quadrature_grid", "quenmire_threads", "print",
                      "summary", "coef", "logLik", "nobs", "AIC", "BIC", "plot")

# Small data sets and fits the valid calls start from.
frontend_pool <- local({
  pool <- NULL
  function() {
    if (!is.null(pool)) return(pool)
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
    set.seed(11)
    lsat <- as.matrix(Quenmire::lsat7)
    theta <- rnorm(150)
    graded <- sapply(1:4, function(i) findInterval(theta + rnorm(150), c(-0.8, 0.6)))
    colnames(graded) <- paste0("g", 1:4)
    named <- lsat[sample(1000, 120), ]
    rownames(named) <- paste0("p", seq_len(nrow(named)))
    data <- list(lsat = lsat[sample(1000, 200), ], named = named, graded = graded,
                 frame = as.data.frame(lsat[sample(1000, 100), ]), shifted = lsat[sample(1000, 150), ] + 1L)
    quiet <- function(expr) suppressWarnings(suppressMessages(expr))
    fits <- quiet(list(
      twopl = irt_fit(data$lsat, grid = quadrature_grid(1, points = 21), tol = 1e-3),
      threepl = irt_fit(data$lsat, "3PL", grid = quadrature_grid(1, points = 21), tol = 1e-3),
      graded = irt_fit(data$graded, grid = quadrature_grid(1, points = 21), tol = 1e-3),
      twodim = irt_fit(data$lsat, dims = 2, grid = quadrature_grid(2, points = 9), tol = 1e-3),
      shifted = irt_fit(data$shifted, grid = quadrature_grid(1, points = 21), tol = 1e-3),
      omitted = irt_fit(replace(data$named, c(3, 50), NA), na_action = "omit",
                        grid = quadrature_grid(1, points = 21), tol = 1e-3)))
    pool <<- list(data = data, fits = fits)
    pool
  }
})

pick <- function(x) x[[sample.int(length(x), 1)]]

frontend_valid_call <- function(entry) {
  pool <- frontend_pool()
  fit <- pick(pool$fits)
  switch(entry,
    irt_fit = {
      name <- sample(names(pool$data), 1)
      x <- pool$data[[name]]
      dims <- if (runif(1) < 0.2) 2L else 1L
      list(data = x,
           model = sample(c("1PL", "2PL", if (name != "graded") "3PL", "2pl"), 1),
           dims = dims, grid = quadrature_grid(dims, points = if (dims == 1) sample(c(9, 15, 21), 1) else 7),
           weights = if (runif(1) < 0.3) (if (runif(1) < 0.5) sample(1:3, nrow(x), TRUE) else runif(nrow(x), 0.2, 2)),
           tol = 10^runif(1, -4, -2), threads = sample(1:2, 1),
           type = sample(c("auto", "auto", "graded", "dichotomous"), 1))
    },
    irt_scores = list(
      fit = fit,
      data = if (runif(1) < 0.5) fit$data[sample(nrow(fit$data), min(20, nrow(fit$data))), , drop = FALSE] + fit$code_offset,
      method = sample(c("EAP", "MAP", "eap"), 1), per = sample(c("examinee", "pattern"), 1),
      threads = sample(1:2, 1)),
    quadrature_grid = list(dims = sample(1:3, 1), points = sample(c(3, 5, 9), 1),
                           range = sort(runif(2, -6, 6))),
    quenmire_threads = list(threads = sample(list(1L, 2L, NULL), 1)[[1]]),
    plot = list(x = fit, which = sample(list("curves", "information", c("curves", "information")), 1)[[1]],
                items = if (runif(1) < 0.5) sample(ncol(fit$data), min(2, ncol(fit$data)))),
    print = list(x = fit),
    summary = , coef = , logLik = , nobs = , AIC = , BIC = list(object = fit))
}

# Arguments a user gets wrong.
user_wrong_value <- function() {
  pick(list(NULL, NA, NaN, Inf, -Inf, 0, -1, 1.5, 1e308, 5e-324, 1e10, "a", "", NA_character_,
            c("a", "b"), TRUE, c(TRUE, FALSE), 1i, as.raw(1), factor("a"), list(), list(1, 2),
            character(0), numeric(0), integer(0), sin, quote(x), data.frame(a = 1:2),
            matrix(1:4, 2), as.Date("2020-01-01"), new.env()))
}

mutate_data <- function(x) {
  if (is.data.frame(x)) x <- as.matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  switch(sample(22, 1),
    as.vector(x),
    x[1, ],
    x[0, , drop = FALSE],
    x[, 1, drop = FALSE],
    t(x),
    { x[sample(length(x), max(1, length(x) %/% 10))] <- NA; x },
    { x[, sample(p, 1)] <- NA; x },
    { x[] <- NA; x },
    { x <- x * 1; x[sample(length(x), 1)] <- pick(list(0.5, 1 + 4e-15, -1, 128, 1e10, Inf, NaN)); x },
    { x[, sample(p, 1)] <- 1L; x },
    { colnames(x) <- rep("a", p); x },
    { colnames(x)[1] <- ""; x },
    { colnames(x)[1] <- NA; x },
    { colnames(x) <- NULL; x },
    { d <- as.data.frame(x); d[[1]] <- factor(d[[1]]); d },
    { d <- as.data.frame(x); d[[1]] <- as.character(d[[1]]); d },
    { d <- as.data.frame(x); d[[1]] <- as.Date("2020-01-01") + d[[1]]; d },
    { d <- as.data.frame(x); d[[1]] <- as.list(d[[1]]); d },
    x == 1,
    x + 1L,
    x[rep(1, 3), , drop = FALSE],
    x[sample(n, min(n, 2)), , drop = FALSE])
}

mutate_weights <- function(w, n) {
  pick(list(rep(1, n + 1), rep(1, max(0, n - 1)), c(-1, rep(1, n - 1)), rep(0, n),
            c(NA, rep(1, n - 1)), c(Inf, rep(1, n - 1)), rep(1e-310, n), rep(1e306, n),
            c(1e-310, rep(1e300, n - 1)), as.character(rep(1, n)), factor(rep(1, n)),
            matrix(1, n, 1), data.frame(w = rep(1, n)), list(rep(1, n)), rep(TRUE, n),
            rep(2.5, n)))
}

mutate_grid <- function(grid) {
  d <- ncol(grid$nodes)
  pick(list(list(nodes = matrix(0, 1, d), weights = 1),
            list(nodes = grid$nodes, weights = grid$weights * 7),
            list(nodes = grid$nodes),
            list(nodes = grid$nodes[, 1], weights = grid$weights),
            list(nodes = replace(grid$nodes, 1, NA), weights = grid$weights),
            list(nodes = grid$nodes, weights = -grid$weights),
            list(nodes = grid$nodes, weights = grid$weights[-1]),
            list(nodes = cbind(grid$nodes, 0), weights = grid$weights),
            list(nodes = grid$nodes * 30, weights = grid$weights),
            list(nodes = grid$nodes / 10, weights = grid$weights),
            quadrature_grid(d, points = 3), unclass(grid$nodes), grid$weights))
}

mutate_name <- function(x) {
  pick(list(toupper(x), tolower(x), paste0(" ", x, " "), "Rasch", "gpcm", "4PL", "graded", "mode",
            substr(x, 1, 1), paste(x, x), NA_character_, c(x, x), 2, ""))
}

mutate_fit <- function(fit) {
  pick(list(unclass(fit), fit$core, structure(list(), class = "quenmire_fit"),
            { fit$data <- NULL; fit }, lm(1 ~ 1), Quenmire::lsat7, "fit", NULL))
}

mutate_frontend_call <- function(entry, args) {
  pool <- frontend_pool()
  names <- names(args)
  extra <- switch(entry,
    irt_fit = c("anchors", "start", "prior", "na_action", "verbose", "fixed_guessing"),
    plot = c("dim", "theta"), character(0))
  name <- sample(c(names, extra), 1)
  x <- args[[name]]
  if (runif(1) < 0.2) {
    args[name] <- list(user_wrong_value())
    return(list(args = args, what = name))
  }
  value <- switch(name,
    data = if (is.null(x)) mutate_data(pool$data$lsat) else mutate_data(x),
    weights = mutate_weights(x, if (is.null(dim(args$data))) 10L else nrow(args$data)),
    grid = mutate_grid(if (is.null(x)) quadrature_grid(1, points = 9) else x),
    model = , type = , method = , per = , na_action = mutate_name(if (is.null(x)) "EAP" else x),
    dims = , threads = , points = , dim = pick(list(0, -1, 1.5, NA, 6, 1e6, 3L, c(1, 2), "1", TRUE)),
    tol = pick(list(0, -1e-4, NA, Inf, 1e-300, 10, "0.01")),
    range = pick(list(c(6, -6), c(0, 0), c(-100, 100), c(-1, 1), c(NA, 1), 1, c(-Inf, Inf))),
    anchors = pick(list(c(1, 3), c(3, 1), c("item1", "item3"), c("item1", "nope"), c(1, 1), 0, 99, NA)),
    start = pick(list(matrix(0, 5, 3), matrix(1e10, 5, 3), matrix(NA, 5, 3), matrix(0, 2, 2),
                      pool$fits$twopl, pool$fits$graded, cbind(1e10, 0, rep(0.2, 5)))),
    prior = , verbose = , fixed_guessing = pick(list(TRUE, NA, "yes", c(TRUE, FALSE), 1)),
    fit = , object = , x = mutate_fit(x),
    which = pick(list("curve", "info", c("curves", "nope"), NA_character_, 1)),
    items = pick(list(2.5, 0, -1, 99, "nope", integer(0), NA, c(1, 1), TRUE)),
    theta = pick(list(NA, 1, c(-Inf, 0), numeric(0), seq(-400, 400, length.out = 5), "a")),
    user_wrong_value())
  args[name] <- list(value)
  list(args = args, what = name)
}

# n random front-end calls, reproducible from the seed, in the shape of
# fuzz_calls(): list(id, entry, args, mutated, strict = FALSE).
frontend_calls <- function(n, seed = 1, first_id = 1L) {
  frontend_pool()
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  weights <- c(irt_fit = 6, irt_scores = 4, quadrature_grid = 1, quenmire_threads = 0.5,
               plot = 1.5, print = 0.5, summary = 0.5, coef = 0.3, logLik = 0.3, nobs = 0.3,
               AIC = 0.3, BIC = 0.3)
  lapply(seq_len(n), function(i) {
    entry <- sample(names(weights), 1, prob = weights)
    args <- frontend_valid_call(entry)
    what <- character(0)
    for (k in seq_len(sample(0:2, 1, prob = c(0.1, 0.65, 0.25)))) {
      m <- tryCatch(mutate_frontend_call(entry, args), error = function(e) NULL)
      if (is.null(m)) next
      args <- m$args
      what <- c(what, m$what)
    }
    # Generics called on something other than a fit run other packages' methods.
    ours <- !entry %in% c("print", "summary", "coef", "logLik", "nobs", "AIC", "BIC", "plot") ||
      inherits(args[[1]], "quenmire_fit")
    list(id = first_id + i - 1L, entry = entry, args = args, mutated = what, strict = FALSE,
         ours = ours)
  })
}

# Names that a message must not contain: variables of the package's R code
# that are not arguments of an exported function, and the core's own
# argument names.
internal_names <- function() {
  ns <- asNamespace("Quenmire")
  locals <- unique(unlist(lapply(ls(ns), function(name) {
    f <- get(name, ns)
    if (is.function(f) && !is.primitive(f)) codetools::findFuncLocals(formals(f), body(f))
  })))
  exported <- unique(unlist(lapply(getNamespaceExports("Quenmire"), function(name)
    names(formals(get(name, ns))))))
  core <- c("row_weights", "fixed_item_numbers", "model_code", "is_dichotomous", "initial_traits",
            "by_individuals", "epsilon", "zetas", "core_x")
  # Plain English words among the locals (items, rows, weights, ...) are
  # not variable names to a reader; those with an underscore are.
  sort(unique(c(setdiff(grep("_", locals, value = TRUE), exported), core)))
}

# Messages base R gives for an operation the front end did not guard.
unguarded_patterns <- c("argument is of length zero", "subscript out of bounds",
                        "non-numeric argument", "missing value where TRUE/FALSE needed",
                        "\\$ operator is invalid", "incorrect number of dimensions",
                        "non-conformable", "arguments imply differing", "object of type",
                        "cannot coerce", "invalid 'type'", "'arg' should be one of",
                        "attempt to apply non-function", "replacement has")

# Counts of a front-end campaign: calls, outcomes, and the messages that
# name an internal variable or come from an unguarded operation.
frontend_report <- function(campaign, show = TRUE) {
  res <- campaign$results
  ids <- vapply(campaign$calls, `[[`, 0L, "id")
  ours <- vapply(campaign$calls, function(call) !isFALSE(call$ours), logical(1))
  errors <- res[res$outcome == "error" & ours[match(res$id, ids)], , drop = FALSE]
  names <- internal_names()
  pattern <- paste0("(^|[^A-Za-z0-9_.$])(", paste(names, collapse = "|"), ")($|[^A-Za-z0-9_])")
  naming <- errors[grepl(pattern, errors$message), , drop = FALSE]
  unguarded <- errors[grepl(paste(unguarded_patterns, collapse = "|"), errors$message), , drop = FALSE]
  report <- list(calls = nrow(res), outcomes = table(factor(res$outcome, c("ok", "error", "crash", "hang", "time-limit"))),
                 crashes = sum(res$outcome == "crash"), hangs = sum(res$outcome %in% c("hang", "time-limit")),
                 naming_internal = naming, unguarded = unguarded,
                 distinct_messages = length(unique(errors$message)))
  if (show) {
    cat(sprintf("Front-end calls: %d; ok %d, errors %d, crashes %d, hangs %d\n", report$calls,
                report$outcomes[["ok"]], report$outcomes[["error"]], report$crashes, report$hangs))
    cat(sprintf("Distinct error messages: %d; naming an internal variable: %d; from unguarded operations: %d\n",
                report$distinct_messages, nrow(naming), nrow(unguarded)))
    for (i in seq_len(nrow(naming))) cat("  internal name:", naming$entry[i], naming$message[i], "\n")
    for (i in seq_len(nrow(unguarded))) cat("  unguarded:", unguarded$entry[i], unguarded$message[i], "\n")
  }
  invisible(report)
}
