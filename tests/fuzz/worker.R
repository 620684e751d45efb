# One child process of the malformed-input campaign (see fuzz.R).
# Usage: Rscript worker.R DIR, where DIR/batch.rds holds the calls.
# Before each call it writes "ID<TAB>start time" to DIR/progress; after it,
# one line "ID<TAB>outcome<TAB>seconds<TAB>message" to DIR/results.tsv.
# Around the batch it runs a fixed set of valid calls and saves both sets of
# results, and whether they are identical, to DIR/reference.rds.
dir <- commandArgs(trailingOnly = TRUE)[1]
suppressMessages(library(Quenmire))
batch <- readRDS(file.path(dir, "batch.rds"))
# Plots of the front-end calls go nowhere.
grDevices::pdf(NULL)

reference_calls <- function() {
  x <- matrix(c(1L, 0L, 1L, 1L, 0L, 0L, 1L, 0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L, 1L, 1L, 0L,
                0L, 1L, 1L, 0L, 1L, 0L), 8, 3)
  p <- matrix(c(0L, 1L, 2L, 2L, 1L, 0L, 1L, 2L, 1L, 0L, 2L, 2L, 0L, 1L, 1L, 2L, 0L, 2L,
                1L, 0L, 2L, 1L, 1L, 0L), 8, 3)
  nodes <- matrix(seq(-4, 4, length.out = 9))
  w <- dnorm(nodes[, 1]); w <- w / sum(w)
  nodes2 <- as.matrix(expand.grid(seq(-3, 3, length.out = 5), seq(-3, 3, length.out = 5)))
  dimnames(nodes2) <- NULL
  w2 <- apply(dnorm(nodes2), 1, prod); w2 <- w2 / sum(w2)
  none <- matrix(0, 0, 0)
  fit <- .Call("Quenmire_itemfitcpp", x, 1L, 2L, 1e-4, nodes, w, numeric(0), TRUE,
               integer(0), none, FALSE)
  list(
    fit2 = fit,
    fit3 = .Call("Quenmire_itemfitcpp", x, 1L, 3L, 1e-4, nodes, w, numeric(0), TRUE,
                 integer(0), none, FALSE),
    fit2d = .Call("Quenmire_itemfitcpp", x, 2L, 2L, 1e-4, nodes2, w2, numeric(0), TRUE,
                  integer(0), none, FALSE),
    bayes = .Call("Quenmire_itemfitcpp_bayesian", x, 1L, 3L, 1e-4, nodes, w, integer(0), TRUE,
                  integer(0), fit$zetas, TRUE, FALSE),
    eap = .Call("Quenmire_personfitcpp", x, 1L, 2L, fit$zetas, nodes, w, "EAP", FALSE, TRUE,
                none),
    map = .Call("Quenmire_personfitcpp", x, 1L, 2L, fit$zetas, nodes, w, "MAP", TRUE, TRUE,
                matrix(0, 6, 1)),
    graded = .Call("Quenmire_itemfitcpp", p, 1L, 2L, 1e-4, nodes, w, numeric(0), FALSE,
                   integer(0), none, FALSE),
    graded_eap = .Call("Quenmire_personfitcpp", p, 1L, 2L, cbind(1, c(1, 1, 1), -1), nodes, w,
                       "EAP", FALSE, FALSE, none))
}

guarded <- function(f) tryCatch(f(), error = function(e) paste("error:", conditionMessage(e)))

# Identical results, but for the log-likelihood (and AIC and BIC), whose
# per-thread partial sums may be added in another order.
same_results <- function(a, b) {
  summed <- c("Loglik", "aic", "bic")
  if (!is.list(a) || !is.list(b)) return(identical(a, b))
  identical(names(a), names(b)) && all(vapply(names(a), function(n) {
    if (n %in% summed) isTRUE(all.equal(a[[n]], b[[n]], tolerance = 1e-12))
    else same_results(a[[n]], b[[n]])
  }, logical(1)))
}

before <- guarded(reference_calls)
clean <- function(text) gsub("[\t\r\n]", " ", text)
results <- file(file.path(dir, "results.tsv"), open = "a")
for (call in batch$calls) {
  writeLines(sprintf("%d\t%.3f", call$id, as.numeric(Sys.time())), file.path(dir, "progress"))
  t0 <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    setTimeLimit(elapsed = batch$call_limit, transient = TRUE)
    # Two stand-ins let the campaign's tests check that a dying and a stuck
    # process are noticed.
    if (identical(call$entry, "self-test: die")) tools::pskill(Sys.getpid(), tools::SIGKILL)
    if (identical(call$entry, "self-test: stop")) tools::pskill(Sys.getpid(), tools::SIGSTOP)
    # Strict calls turn warnings into errors, which end the call from inside
    # the argument conversion.
    res <- if (!startsWith(call$entry, "Quenmire_")) {
      # A front-end function (frontend.R), called by name; its printed
      # output, messages and warnings are not kept.
      f <- get(call$entry, mode = "function")
      utils::capture.output(value <- suppressMessages(suppressWarnings(
        do.call(f, call$args, quote = TRUE))))
      value
    } else if (isTRUE(call$strict)) {
      options(warn = 2)
      do.call(.Call, c(list(call$entry), call$args), quote = TRUE)
    } else {
      suppressWarnings(do.call(.Call, c(list(call$entry), call$args), quote = TRUE))
    }
    options(warn = 0)
    setTimeLimit()
    c("ok", if (is.list(res)) paste(names(res), collapse = ",") else class(res)[1])
  }, error = function(e) {
    options(warn = 0)
    setTimeLimit()
    m <- conditionMessage(e)
    c(if (grepl("reached elapsed time limit", m)) "time-limit" else "error", m)
  })
  writeLines(paste(call$id, outcome[1], sprintf("%.3f", proc.time()[["elapsed"]] - t0),
                   clean(outcome[2]), sep = "\t"), results)
  flush(results)
}
writeLines(sprintf("reference\t%.3f", as.numeric(Sys.time())), file.path(dir, "progress"))
after <- guarded(reference_calls)
saveRDS(list(before = before, after = after, same = same_results(before, after)),
        file.path(dir, "reference.rds"))
close(results)
