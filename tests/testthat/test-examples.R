# Every help page's examples run without an error or a warning: the
# examples are what users copy, so a fit that does not converge or
# an estimate the data do not identify must not appear in them unnoticed.

test_that("the examples of every help page run without errors or warnings", {
  skip_on_cran()
  pages <- tools::Rd_db("Quenmire")
  expect_gt(length(pages), 0)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # Examples show refused input inside try(); keep its message off the console.
  old <- options(show.error.messages = FALSE)
  on.exit(options(old), add = TRUE)
  for (page in names(pages)) {
    file <- tempfile(fileext = ".R")
    tools::Rd2ex(pages[[page]], file, commentDontrun = TRUE, commentDonttest = FALSE)
    if (!file.exists(file)) next
    warnings <- character(0)
    result <- tryCatch(withCallingHandlers(
      utils::capture.output(source(file, local = new.env(parent = globalenv()), echo = FALSE)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      },
      message = function(m) invokeRestart("muffleMessage")),
      error = function(e) structure(conditionMessage(e), class = "failure"))
    unlink(file)
    expect_false(inherits(result, "failure"), label = paste(page, "stops with an error:", result))
    expect_identical(warnings, character(0), label = paste("the warnings of the examples of", page))
  }
})
