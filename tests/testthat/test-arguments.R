# Arguments a method does not use are refused by name, with a pointer for
# the names that other packages use; plot() passes graphical parameters on.

argument_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- irt_fit(Quenmire::lsat7)
    fit
  }
})

test_that("unknown arguments are refused by name, with pointers to what does the same", {
  fit <- argument_fit()
  rotation_fit <- structure(list(method = "oblimin", loadings = diag(2), correlations = diag(2)),
                            class = "quenmire_rotation")
  cases <- list(
    list(quote(summary(fit, rotate = "oblimin")), "summary\\(\\) of a fit has no argument 'rotate': .*irt_rotate\\(fit"),
    list(quote(summary(fit, printSE = TRUE)), "no argument 'printSE'"),
    list(quote(coef(fit, printSE = TRUE)), "coef\\(\\) of a fit has no argument 'printSE': use se = TRUE"),
    list(quote(coef(fit, simplify = TRUE)), "no argument 'simplify'"),
    list(quote(logLik(fit, 2)), "logLik\\(\\) of a fit takes no further unnamed argument"),
    list(quote(print(fit, n = 3)), "print\\(\\) of a fit has no argument 'n'"),
    list(quote(print(summary(fit), width = 3)), "has no argument 'width'"),
    list(quote(logLik(fit, REML = TRUE)), "logLik\\(\\) of a fit has no argument 'REML'"),
    list(quote(nobs(fit, foo = 1)), "no argument 'foo'"),
    list(quote(as.data.frame(fit, long = TRUE)), "no argument 'long'"),
    list(quote(fitted(fit, Theta = 0)), "fitted\\(\\) of a fit has no argument 'Theta': .*predict\\(fit, newdata"),
    list(quote(residuals(fit, df.p = TRUE)), "no argument 'df.p': residuals\\(type = \"LD\"\\)"),
    list(quote(simulate(fit, Theta = matrix(0))), "no argument 'Theta': use theta ="),
    list(quote(anova(fit, fit, test = "Chisq")), "anova\\(\\) of fits has no argument 'test'"),
    list(quote(print(rotation_fit, sort = TRUE)), "print\\(\\) of a rotation has no argument 'sort'"),
    list(quote(plot(fit, type = "trace")), "type = \"trace\" is not a plot type.*which = \"curves\""),
    list(quote(plot(fit, type = "info")), "which = \"information\""),
    list(quote(plot(fit, type = "infotrace")), "which = \"item_information\""),
    list(quote(plot(fit, type = "surface")), "the kinds of plot are which = \"curves\""),
    list(quote(plot(fit, which.items = 1:2)), "no argument 'which.items': use items ="),
    list(quote(plot(fit, colour = "red")), "plot\\(\\) of a fit has no argument 'colour'"),
    list(quote(vcov(fit, type = "Louis")), "vcov\\(\\) of a fit has no argument 'type'"),
    list(quote(confint(fit, lvel = 0.9)), "confint\\(\\) of a fit has no argument 'lvel'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("plot() still passes graphical parameters to the plotting calls", {
  fit <- argument_fit()
  pdf(NULL)
  on.exit(dev.off())
  # A single-letter type is the graphical parameter, and par() names pass.
  expect_silent(plot(fit, which = "information", type = "l", col = "red", lwd = 2, cex.main = 0.8, las = 1))
  expect_silent(plot(fit, items = 1:2, type = "b", pch = 3))
})

test_that("every parameter of par() and plot.default() counts as graphical", {
  pdf(NULL)
  on.exit(dev.off())
  graphical <- c(names(par()), setdiff(names(formals(graphics::plot.default)), c("x", "y", "...")))
  expect_identical(setdiff(graphical, Quenmire:::graphical_parameters), character(0))
})
