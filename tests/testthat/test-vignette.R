# The vignette's text is computed from its own results (inline R and checks
# in hidden chunks), so knitting it here runs every statement it makes: an
# error, a warning or a failed check in it fails this test.

vignette_source <- function() {
  candidates <- c(file.path(testthat::test_path(), "..", "..", "vignettes", "getting-started.Rmd"),
                  system.file("doc", "getting-started.Rmd", package = "Quenmire"))
  candidates <- candidates[nzchar(candidates) & file.exists(candidates)]
  if (length(candidates)) candidates[1] else ""
}

test_that("the vignette knits without errors or warnings and draws its figures", {
  skip_if_not_installed("knitr")
  skip_if_not_installed("markdown")
  source <- vignette_source()
  skip_if(!nzchar(source), "the vignette's source is neither in the checkout nor installed")
  dir <- tempfile("vignette")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file.copy(source, dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  knitr::opts_knit$set(progress = FALSE)
  # error = FALSE: an error in a chunk stops the knit instead of being shown.
  knitr::opts_chunk$set(error = FALSE)
  on.exit(knitr::opts_chunk$restore(), add = TRUE)
  md <- knitr::knit("getting-started.Rmd", quiet = TRUE, envir = new.env(parent = globalenv()))
  text <- readLines(md, warn = FALSE)
  expect_identical(grep("^#> (Warning|Error)", text, value = TRUE), character(0))
  # No inline expression was left unevaluated or evaluated to nothing.
  expect_identical(grep("`r ", text, fixed = TRUE, value = TRUE), character(0))
  figures <- sub(".*\\((figure/[^)]+)\\).*", "\\1", grep("^!\\[", text, value = TRUE))
  expect_gt(length(figures), 0)
  expect_true(all(file.exists(figures)))
  html <- markdown::mark_html(md, output = "getting-started.html")
  expect_true(file.exists("getting-started.html"))
})
