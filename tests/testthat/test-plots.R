# Plots: what reaches the graphics engine (read back from the device's
# display list), paging, refusals, and agreement with the core's model.

# Runs `draw` on a PDF device and returns the graphics calls of its last
# page: one list per call, with the routine's name and its arguments.
drawn <- function(draw) {
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  grDevices::dev.control("enable")
  draw()
  lapply(grDevices::recordPlot()[[1]], function(entry) {
    call <- as.list(entry[[2]])
    list(name = call[[1]]$name, args = call[-1])
  })
}
calls_of <- function(calls, name) Filter(function(call) identical(call$name, name), calls)
# Per curve drawn (C_plotXY): the y values, line type, colour and width.
curves_of <- function(calls) lapply(calls_of(calls, "C_plotXY"), function(call)
  list(y = call$args[[1]]$y, lty = call$args[[4]], col = call$args[[5]], lwd = call$args[[8]]))
titles_of <- function(calls) lapply(calls_of(calls, "C_title"), function(call)
  list(main = call$args[[1]], xlab = call$args[[3]], ylab = call$args[[4]]))
texts_of <- function(calls) unlist(lapply(calls_of(calls, "C_text"), function(call) call$args[[2]]))

fit_2pl <- irt_fit(Quenmire::lsat7, "2PL")
# Graded items (four categories) of one trait.
graded_items <- function(items, seed = 3) {
  set.seed(seed)
  theta <- rnorm(400)
  x <- vapply(seq_len(items), function(i) findInterval(theta + rnorm(400, sd = 0.8), c(-0.8, 0.1, 0.9)), integer(400))
  colnames(x) <- paste0("g", seq_len(items))
  x
}
graded_x <- graded_items(8)
fit_graded <- irt_fit(graded_x)

test_that("graphical parameters reach the plotting calls", {
  colours <- c("darkred", "orange", "forestgreen", "steelblue", "purple")
  cases <- list(
    list(fit = fit_2pl, args = list(col = colours, lty = 2, lwd = 3, main = "M", xlab = "X",
                                    ylab = "Y", xlim = c(-2, 2), ylim = c(0, 0.5)),
         curves = 5, col = colours),
    list(fit = fit_2pl, args = list(which = "item_information", col = 2:6, lty = 3, lwd = 2,
                                    main = "Info", xlab = "X", ylab = "I", xlim = c(-1, 1), ylim = c(0, 2)),
         curves = 5, col = 2:6),
    # A graded item: colours run over its categories.
    list(fit = fit_graded, args = list(items = "g2", col = c("red", "blue", "green", "black"),
                                       lty = 4, lwd = 2, main = "Page", xlab = "X", ylab = "P",
                                       xlim = c(-3, 1), ylim = c(0.1, 0.9)),
         curves = 4, col = c("red", "blue", "green", "black"), panel_main = "g2"),
    # Test information and its standard error: the first colour and type
    # for the information, the second for the standard error.
    list(fit = fit_2pl, args = list(which = "information", col = c("navy", "grey"), lty = c(1, 3),
                                    lwd = 2, main = "T", xlab = "X", ylab = "I", xlim = c(-3, 3),
                                    ylim = c(0, 4)),
         curves = 2, col = c("navy", "grey"), lty = c(1, 3)))
  for (case in cases) {
    info <- paste(names(case$args), collapse = " ")
    calls <- drawn(function() do.call(plot, c(list(case$fit), case$args)))
    window <- calls_of(calls, "C_plot_window")[[1]]$args
    expect_equal(window[[1]], case$args$xlim, info = info)
    expect_equal(window[[2]], case$args$ylim, info = info)
    titles <- titles_of(calls)
    expect_equal(titles[[1]]$xlab, case$args$xlab, info = info)
    expect_equal(titles[[1]]$ylab, case$args$ylab, info = info)
    # The page title is the panel's title, or the outer title above item panels.
    if (is.null(case$panel_main)) {
      expect_equal(titles[[1]]$main, case$args$main, info = info)
    } else {
      expect_equal(titles[[1]]$main, case$panel_main, info = info)
      expect_true(case$args$main %in% unlist(lapply(calls_of(calls, "C_mtext"), function(c) c$args[[1]])),
                  info = info)
    }
    curves <- curves_of(calls)
    expect_length(curves, case$curves)
    expect_equal(lapply(curves, `[[`, "col"), as.list(case$col), info = info)
    expect_equal(vapply(curves, `[[`, 0, "lty"), rep_len(if (is.null(case$lty)) case$args$lty else case$lty, case$curves), info = info)
    expect_equal(vapply(curves, `[[`, 0, "lwd"), rep(case$args$lwd, case$curves), info = info)
  }
})

test_that("legends name the items or the categories, and legend = FALSE leaves them out", {
  calls <- drawn(function() plot(fit_2pl))
  expect_true(all(colnames(lsat7) %in% texts_of(calls)))
  calls <- drawn(function() plot(fit_graded, items = 1))
  # The graded data were coded from 0.
  expect_true(all(c("Category", "0", "1", "2", "3") %in% texts_of(calls)))
  for (args in list(list(), list(items = 1), list(which = "information"))) {
    fit <- if (length(args)) fit_graded else fit_2pl
    expect_null(texts_of(drawn(function() do.call(plot, c(list(fit), args, legend = FALSE)))))
  }
})

test_that("many items are drawn one panel per item, paged, and test information says what it sums", {
  calls <- drawn(function() plot(fit_graded, per_page = 6))
  # 8 items at 6 to a page: the last page holds items 7 and 8.
  expect_equal(vapply(titles_of(calls), `[[`, "", "main"), c("g7", "g8"))
  expect_match(calls_of(calls, "C_mtext")[[1]]$args[[1]], "page 2 of 2")
  files <- file.path(tempdir(), sprintf("quenmire-page-%d.png", 1:3))
  grDevices::png(file.path(tempdir(), "quenmire-page-%d.png"), 900, 900)
  # Several pages to a one-image device: a note on numbering the files,
  # once per session.
  assign("pages", NULL, envir = Quenmire:::plot_notes)
  expect_message(plot(fit_graded, which = "item_information", per_page = 4),
                 "this plot has 2 pages; a png\\(\\) file holds one page, so its file name needs a page number such as %d")
  grDevices::dev.off()
  expect_equal(file.exists(files), c(TRUE, TRUE, FALSE))
  unlink(files)
  # One page to such a device, or several to a PDF file, need no note.
  single <- tempfile(fileext = ".png")
  grDevices::png(single, 900, 900)
  assign("pages", NULL, envir = Quenmire:::plot_notes)
  expect_message(plot(fit_graded, which = "item_information"), NA)
  expect_message(plot(fit_graded, which = c("curves", "information")), "this plot has 2 pages")
  expect_message(plot(fit_graded, which = c("curves", "information")), NA)
  grDevices::dev.off()
  unlink(single)
  grDevices::pdf(NULL)
  assign("pages", NULL, envir = Quenmire:::plot_notes)
  expect_message(plot(fit_graded, which = "item_information", per_page = 4), NA)
  grDevices::dev.off()
  # 30 graded items on a device of the usual size (used to fail with "figure margins too large").
  many <- irt_fit(graded_items(30))
  calls <- drawn(function() plot(many))
  expect_length(calls_of(calls, "C_plot_window"), 14)

  titles <- list(list(NULL, "Test information (all 5 items)"),
                 list(c("item2", "item4"), "Test information (item2, item4)"),
                 list(1:3, "Test information (item1, item2, item3)"))
  for (case in titles)
    expect_equal(titles_of(drawn(function() plot(fit_2pl, which = "information", items = case[[1]])))[[1]]$main,
                 case[[2]])
  res <- NULL
  curves <- curves_of(drawn(function() res <<- plot(many, which = "information", items = 3:12)))
  expect_equal(titles_of(drawn(function() plot(many, which = "information", items = 3:12)))[[1]]$main,
               "Test information (items 3-12)")
  # The second curve is the standard error of the information drawn first.
  expect_equal(curves[[2]]$y, 1 / sqrt(curves[[1]]$y))
  expect_equal(curves[[1]]$y, unname(rowSums(res$information[, 3:12])))
})

test_that("plot refuses items, types and devices it cannot draw, saying what to give", {
  png_file <- tempfile(fileext = ".png")
  cases <- list(
    list(args = list(items = 2.5), error = "items must be whole item numbers in 1 \\.\\.\\. 5"),
    list(args = list(items = integer(0)), error = "items must name at least one item"),
    list(args = list(items = c(1, 1)), error = "items names item item1 more than once"),
    list(args = list(items = "nope"), error = "items names unknown item\\(s\\): nope"),
    list(args = list(items = 6), error = "items must be whole item numbers"),
    list(args = list(which = "pie"), error = "which must be one or more of \"curves\""),
    list(args = list(theta = c(1, 0)), error = "theta must be at least two finite values in increasing order"),
    list(args = list(per_page = 0), error = "per_page must be a whole number"),
    list(args = list(legend = NA), error = "legend must be TRUE or FALSE"))
  grDevices::pdf(NULL)
  for (case in cases)
    expect_error(do.call(plot, c(list(fit_2pl), case$args)), case$error, info = deparse(case$args))
  expect_error(plot(fit_graded, overlay = TRUE), "overlay = TRUE draws one curve per item")
  grDevices::dev.off()
  grDevices::png(png_file, 150, 150)
  expect_error(plot(fit_graded), "graphics device is too small for 8 panel\\(s\\) per page")
  grDevices::dev.off()
  unlink(png_file)
})

test_that("curves are the core's model: out-of-order intercepts give the core's scores", {
  # Intercepts that rise along a row make the uncapped boundary curves cross;
  # the core caps each boundary by the one before it.
  fit <- fit_graded
  fit$core$zetas[1:3, 2:4] <- matrix(c(0.5, 1.5, -1, -1, 0.8, 0.2, 1, -0.5, 1.2), 3)
  nodes <- fit$grid$nodes[, 1]
  grDevices::pdf(NULL)
  curves <- plot(fit, theta = nodes, items = 1, legend = FALSE)
  grDevices::dev.off()
  category <- fit$data + fit$code_shift
  likelihood <- Reduce(`*`, lapply(seq_len(ncol(category)), function(i)
    t(curves$probabilities[[i]][, category[, i]])))
  posterior <- likelihood * rep(fit$grid$weights, each = nrow(likelihood))
  expect_equal(unname(irt_scores(fit)[, 1]), drop(posterior %*% nodes) / rowSums(posterior),
               tolerance = 1e-8)
})

test_that("the default trait axis holds every category's rise, and each family has its title", {
  # Item 1's boundaries lie far below 0: its lowest category reaches 90 % at
  # theta = (qlogis(0.1) - 8) / 1.5, about -6.8, beyond -4.
  fit <- fit_graded
  fit$core$zetas[1, 1:4] <- c(1.5, 8, 6.5, 5)
  far <- (qlogis(0.1) - 8) / 1.5
  cases <- list(list(fit = fit, items = NULL, low = floor(far), high = 4),
                list(fit = fit, items = 2:8, low = -4, high = 4),
                list(fit = fit_2pl, items = NULL, low = NULL, high = 4))
  for (case in cases) {
    grDevices::pdf(NULL)
    theta <- plot(case$fit, items = case$items)$theta
    grDevices::dev.off()
    # Every category curve of the items drawn rises to 90 % of its range
    # (over -8 ... 8, the widest axis) inside the axis; the axis ends on
    # whole numbers.
    wide <- seq(-8, 8, by = 0.01)
    items <- if (is.null(case$items)) seq_len(ncol(case$fit$data)) else case$items
    probabilities <- Quenmire:::item_probabilities(case$fit, wide, items)
    for (p in probabilities) for (k in seq_len(ncol(p))) {
      share <- (p[, k] - min(p[, k])) / (max(p[, k]) - min(p[, k]))
      expect_true(any(share[wide >= min(theta) & wide <= max(theta)] >= 0.9))
    }
    expect_equal(range(theta) %% 1, c(0, 0))
    if (!is.null(case$low)) expect_equal(min(theta), case$low)
    expect_equal(max(theta), case$high)
  }
  grDevices::pdf(NULL)
  expect_identical(plot(fit, theta = c(-1, 1))$theta, c(-1, 1))
  grDevices::dev.off()

  polytomous <- graded_x[, 1:4]
  families <- list(
    list(model = "graded", page = "Category response curves (graded response model)"),
    list(model = "gpcm", page = "Category response curves (generalised partial credit model)"),
    list(model = "rsm", page = "Category response curves (rating scale model)"),
    list(model = c("graded", "gpcm", "pcm", "graded"), page = "Category response curves",
         panels = c("g1 (graded)", "g2 (gpcm)", "g3 (pcm)", "g4 (graded)")))
  for (case in families) {
    calls <- drawn(function() plot(suppressWarnings(irt_fit(polytomous, model = case$model, se = FALSE))))
    expect_equal(calls_of(calls, "C_mtext")[[1]]$args[[1]], case$page)
    panels <- vapply(titles_of(calls), `[[`, "", "main")
    expect_equal(panels, if (is.null(case$panels)) colnames(polytomous) else case$panels)
  }
})

test_that("fits of several groups draw a group's curves and a test information curve per group", {
  set.seed(12)
  theta <- c(rnorm(400), rnorm(400, 0.5))
  slopes <- c(1, 1.5, 0.8, 1.2, 2)
  intercepts <- c(0.5, -0.5, 0, 1, -1)
  groups <- rep(c("A", "B"), each = 400)
  eta <- outer(theta, slopes) + matrix(intercepts, 800, 5, byrow = TRUE)
  eta[groups == "B", 3] <- eta[groups == "B", 3] - 1.5
  x <- (matrix(runif(4000), 800) < plogis(eta)) * 1L
  colnames(x) <- paste0("i", 1:5)
  fit <- irt_fit(x, group = groups, invariance = c("i1", "i2", "i4", "i5"), se = FALSE)
  expect_equal(colnames(fit$data)[3:4], c("i3.A", "i3.B"))
  co <- coef(fit)
  p_correct <- function(row, t) plogis(co[row, "a1"] * t + co[row, "d"])
  t <- seq(-3, 3, by = 0.5)
  for (g in c("A", "B")) {
    result <- NULL
    calls <- drawn(function() result <<- plot(fit, group = g, theta = t))
    # The group's own parameters of the free item, under its own name.
    expect_named(result$probabilities, colnames(x))
    expect_equal(result$probabilities[["i3"]][, 2], p_correct(paste0("i3.", g), t), tolerance = 1e-8)
    expect_equal(result$probabilities[["i5"]][, 2], p_correct("i5", t), tolerance = 1e-8)
    expect_equal(titles_of(calls)[[1]]$main, sprintf("Item characteristic curves, group %s", g))
  }
  # Without a group: one curve of test information per group, each over the
  # items its examinees answered (information a^2 P (1 - P) per item).
  result <- NULL
  calls <- drawn(function() result <<- plot(fit, which = "information", theta = t))
  rows <- list(A = c("i1", "i2", "i3.A", "i4", "i5"), B = c("i1", "i2", "i3.B", "i4", "i5"))
  for (g in names(rows)) {
    expected <- Reduce(`+`, lapply(rows[[g]], function(r) co[r, "a1"]^2 * p_correct(r, t) * (1 - p_correct(r, t))))
    expect_equal(unname(result$test_information[, g]), expected, tolerance = 1e-8)
  }
  expect_equal(titles_of(calls)[[1]]$main, "Test information by group (all 5 items)")
  expect_true(all(c("A", "B") %in% texts_of(calls)))
  # Two information curves, then their two standard errors.
  curves <- curves_of(calls)
  expect_length(curves, 4)
  expect_equal(curves[[3]]$y, 1 / sqrt(curves[[1]]$y))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, group = "C"), "group must be one of the fit's groups \\(A, B\\)")
  expect_error(plot(fit_2pl, group = "A"), "group is for fits of several groups")
})
