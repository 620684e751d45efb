# Base-graphics plots of a fitted model: item (or category) response curves,
# item information curves and the test information with its standard error.
# Every curve comes from item_probabilities(), the core's own formulas.

plot_types <- c("curves", "item_information", "information")

plot.quenmire_fit <- function(x, which = c("curves", "item_information", "information"),
                              items = NULL, dim = 1, theta = seq(-4, 4, length.out = 201),
                              legend = TRUE, overlay = NULL, per_page = 16, ask = NULL, ...) {
  check_plot_dots(...)
  which <- if (missing(which)) "curves" else match_plot_types(which)
  names <- colnames(x$data)
  items <- check_plot_items(items, names)
  dim <- check_count(dim, "dim")
  if (dim > x$dims) stop_input("dim must be a dimension of the fit, 1 ... %d", x$dims)
  if (!is.numeric(theta) || length(theta) < 2L || !all(is.finite(theta)) || is.unsorted(theta, strictly = TRUE))
    stop_input("theta must be at least two finite values in increasing order")
  legend <- check_flag(legend, "legend")
  if (!is.null(overlay)) overlay <- check_flag(overlay, "overlay")
  per_page <- check_count(per_page, "per_page")
  if (!is.null(ask)) ask <- check_flag(ask, "ask")
  graphics_args <- split_graphics_args(list(...))

  curves <- trait_curves(x, theta, dim)
  points <- matrix(0, length(theta), x$dims)
  points[, dim] <- theta
  information <- matrix(information_array(x, points, seq_along(names))[, , dim, dim],
                        length(theta), dimnames = list(NULL, names))
  test_information <- rowSums(information[, items, drop = FALSE])
  result <- list(theta = theta, probabilities = stats::setNames(lapply(curves, `[[`, "p"), names),
                 information = information, test_information = test_information,
                 se = 1 / sqrt(test_information))

  graded <- x$type != "dichotomous"
  if (isTRUE(overlay) && graded && "curves" %in% which)
    stop_input("overlay = TRUE draws one curve per item, but a graded item has one curve per category; leave overlay = NULL for one panel per item")
  setting <- list(fit = x, items = items, names = names, theta = theta, legend = legend,
                  per_page = per_page, args = graphics_args,
                  axis = if (x$dims == 1L) "theta" else sprintf("theta%d (other dimensions at 0)", dim))
  pages <- vapply(which, function(w) {
    panels <- if (w == "information") 1L else if (use_overlay(w, overlay, graded, length(items))) 1L else length(items)
    as.integer(ceiling(panels / per_page))
  }, integer(1))
  if (is.null(ask)) ask <- sum(pages) > 1L && grDevices::dev.interactive()
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  old_par <- par(no.readonly = TRUE)
  on.exit(par(old_par), add = TRUE)
  for (w in which) {
    if (w == "information") {
      draw_page(function() draw_test_information(setting, test_information), 1L)
    } else {
      values <- if (w == "curves") {
        lapply(curves, function(curve) if (graded) curve$p else curve$p[, 2, drop = FALSE])
      } else {
        lapply(seq_along(names), function(i) information[, i, drop = FALSE])
      }
      draw_items(setting, w, values, use_overlay(w, overlay, graded, length(items)))
    }
  }
  invisible(result)
}

# Dichotomous curves and item information curves of up to this many items
# share one panel by default; more are drawn one panel per item.
overlay_limit <- 6L

use_overlay <- function(which, overlay, graded, n) {
  if (which == "curves" && graded) return(FALSE)
  if (is.null(overlay)) n <= overlay_limit else overlay
}

match_plot_types <- function(which) {
  if (!is.character(which) || !length(which) || anyNA(which))
    stop_input("which must be one or more of %s", paste0("\"", plot_types, "\"", collapse = ", "))
  matched <- pmatch(which, plot_types, duplicates.ok = TRUE)
  if (anyNA(matched))
    stop_input("which must be one or more of %s, not \"%s\"",
               paste0("\"", plot_types, "\"", collapse = ", "), which[is.na(matched)][1])
  unique(plot_types[matched])
}

check_plot_items <- function(items, names) {
  n <- length(names)
  if (is.null(items)) return(seq_len(n))
  if (!length(items)) stop_input("items must name at least one item; use items = NULL for all %d", n)
  if (is.character(items)) {
    unknown <- setdiff(items, names)
    if (anyNA(items) || length(unknown))
      stop_input("items names unknown item(s): %s; the fit's items are %s",
                 paste(unknown, collapse = ", "), describe_names(names))
    items <- match(items, names)
  } else if (!is.numeric(items) || anyNA(items) || any(!is.finite(items)) ||
             any(items != round(items)) || any(items < 1) || any(items > n)) {
    stop_input("items must be whole item numbers in 1 ... %d or item names", n)
  }
  if (anyDuplicated(items)) stop_input("items names item %s more than once", names[items[anyDuplicated(items)]])
  as.integer(items)
}

describe_names <- function(names, limit = 6L) {
  shown <- paste(utils::head(names, limit), collapse = ", ")
  if (length(names) > limit) paste0(shown, ", ...") else shown
}

# The parameters that belong to curves (recycled over the curves of a panel)
# and to panels (titles, labels, limits) are set here; the rest go to every
# plotting call as they are.
split_graphics_args <- function(args) {
  if (length(args) && (is.null(names(args)) || any(!nzchar(names(args)))))
    stop_input("further arguments of plot() must be named graphical parameters, such as col = or lwd =")
  curve_keys <- c("col", "lty", "lwd")
  panel_keys <- c("main", "xlab", "ylab", "xlim", "ylim")
  list(curve = args[intersect(names(args), curve_keys)],
       panel = args[intersect(names(args), panel_keys)],
       other = args[setdiff(names(args), c(curve_keys, panel_keys))])
}

# Default colours: the palette for a few curves, distinct hues for more.
curve_colours <- function(n) if (n <= 8L) seq_len(n) else grDevices::hcl.colors(n, "Dark 3")

pick <- function(value, default) if (is.null(value)) default else value

# Runs the drawing of one page; a device too small for the panels gets a
# message that says what to change.
draw_page <- function(draw, panels) {
  tryCatch(draw(), error = function(e) {
    if (grepl("figure margins too large|plot region too large", conditionMessage(e)))
      stop_input("the graphics device is too small for %d panel(s) per page; open a larger device or give a smaller per_page", panels)
    stop(e)
  })
}

draw_items <- function(s, which, values, overlay) {
  fit <- s$fit
  graded <- fit$type != "dichotomous" && which == "curves"
  ylab <- if (which == "item_information") "Information" else if (graded) "P(category)" else "P(correct)"
  title <- switch(which, curves = if (graded) "Category response curves" else "Item characteristic curves",
                  item_information = "Item information curves")
  curve_args <- s$args$curve
  panel_args <- s$args$panel
  ylim <- if (which == "curves") c(0, 1) else range(0, unlist(lapply(values[s$items], range)))

  if (overlay) {
    matrix_values <- do.call(cbind, values[s$items])
    colours <- pick(curve_args$col, curve_colours(length(s$items)))
    lty <- pick(curve_args$lty, 1)
    lwd <- pick(curve_args$lwd, 1)
    draw_page(function() {
      par(mfrow = c(1, 1))
      draw_panel(s, matrix_values, col = colours, lty = lty, lwd = lwd,
                 main = pick(panel_args$main, title), xlab = pick(panel_args$xlab, s$axis),
                 ylab = pick(panel_args$ylab, ylab), xlim = panel_args$xlim,
                 ylim = pick(panel_args$ylim, ylim))
      if (s$legend) {
        corner <- if (which == "curves") "bottomright" else quiet_corner(matrix_values)
        graphics::legend(corner, legend = s$names[s$items], col = colours, lty = lty,
                         lwd = lwd, bty = "n", cex = 0.8)
      }
    }, 1L)
    return(invisible())
  }

  # One panel per item, at most per_page panels to a page.
  k <- if (graded) max(fit$categories[s$items]) else 1L
  colours <- pick(curve_args$col, if (graded) curve_colours(k) else 1)
  lty <- pick(curve_args$lty, 1)
  lwd <- pick(curve_args$lwd, 1)
  pages <- split(seq_along(s$items), ceiling(seq_along(s$items) / s$per_page))
  for (p in seq_along(pages)) {
    shown <- s$items[pages[[p]]]
    n <- length(shown)
    columns <- ceiling(sqrt(n))
    rows <- ceiling(n / columns)
    page_title <- pick(panel_args$main, title)
    if (length(pages) > 1L) page_title <- sprintf("%s (page %d of %d)", page_title, p, length(pages))
    draw_page(function() {
      par(mfrow = c(rows, columns), mar = c(3, 3, 2, 0.5), mgp = c(1.8, 0.6, 0),
          oma = c(if (graded && s$legend) 3.5 else 0, 0, 2, 0))
      for (j in seq_along(shown)) {
        i <- shown[j]
        # In one-curve panels, colours and line types run over the items.
        position <- pages[[p]][j]
        draw_panel(s, values[[i]],
                   col = if (graded) colours else rep_len(colours, length(s$items))[position],
                   lty = if (graded) lty else rep_len(lty, length(s$items))[position],
                   lwd = if (graded) lwd else rep_len(lwd, length(s$items))[position],
                   main = s$names[i], xlab = pick(panel_args$xlab, s$axis),
                   ylab = pick(panel_args$ylab, ylab), xlim = panel_args$xlim,
                   ylim = pick(panel_args$ylim, ylim))
      }
      graphics::mtext(page_title, side = 3, outer = TRUE, line = 0.5, font = 2)
      if (graded && s$legend) {
        codes <- seq_len(k) - fit$code_shift
        par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), cex = 1, new = TRUE)
        graphics::plot.new()
        graphics::legend("bottom", legend = codes, title = "Category", col = colours, lty = lty,
                         lwd = lwd, horiz = TRUE, bty = "n", cex = 0.85, xpd = NA)
      }
    }, n)
  }
  invisible()
}

# One panel of curves (the columns of `values`) against the fit's theta.
draw_panel <- function(s, values, col, lty, lwd, main, xlab, ylab, xlim, ylim) {
  args <- list(s$theta, values, type = "l", col = col, lty = lty, lwd = lwd, main = main,
               xlab = xlab, ylab = ylab, ylim = ylim)
  if (!is.null(xlim)) args$xlim <- xlim
  do.call(graphics::matplot, utils::modifyList(args, s$args$other))
}

# The top corner above the lower end of the curves, for a legend.
quiet_corner <- function(values) {
  n <- nrow(values)
  left <- mean(values[seq_len(ceiling(n / 4)), ])
  right <- mean(values[seq(floor(3 * n / 4), n), ])
  if (left <= right) "topleft" else "topright"
}

# Test information (left axis) and its standard error 1 / sqrt(I) (right axis).
draw_test_information <- function(s, information) {
  curve_args <- s$args$curve
  panel_args <- s$args$panel
  colours <- rep_len(pick(curve_args$col, c(1, 2)), 2)
  lty <- rep_len(pick(curve_args$lty, c(1, 2)), 2)
  lwd <- rep_len(pick(curve_args$lwd, 1), 2)
  se <- 1 / sqrt(information)
  par(mfrow = c(1, 1), mar = c(5, 4, 4, 4.5) + 0.1)
  args <- list(s$theta, information, type = "l", col = colours[1], lty = lty[1], lwd = lwd[1],
               main = pick(panel_args$main, sprintf("Test information (%s)", summed_items(s$items, s$names))),
               xlab = pick(panel_args$xlab, s$axis), ylab = pick(panel_args$ylab, "Information"),
               ylim = pick(panel_args$ylim, c(0, 1.2 * max(information))))
  if (!is.null(panel_args$xlim)) args$xlim <- panel_args$xlim
  do.call(graphics::plot, utils::modifyList(args, s$args$other))
  # The standard error grows without bound where the information vanishes;
  # its axis stops at ten times its smallest value.
  finite <- se[is.finite(se)]
  # The headroom above both curves keeps the legend clear of them.
  limit <- c(0, 1.2 * min(max(finite), 10 * min(finite)))
  par(new = TRUE)
  graphics::plot(s$theta, se, type = "l", col = colours[2], lty = lty[2], lwd = lwd[2],
                 axes = FALSE, xlab = "", ylab = "", ylim = limit, xlim = pick(panel_args$xlim, range(s$theta)))
  graphics::axis(4)
  graphics::mtext("Standard error", side = 4, line = 2.5)
  if (s$legend)
    graphics::legend("top", legend = c("Information", "Standard error (right axis)"),
                     col = colours, lty = lty, lwd = lwd, bty = "n", cex = 0.8)
}

# What a test information curve sums, for its title.
summed_items <- function(items, names) {
  n <- length(names)
  if (length(items) == n && all(items == seq_len(n))) return(sprintf("all %d items", n))
  if (length(items) <= 4L) return(paste(names[items], collapse = ", "))
  if (all(diff(items) == 1L)) return(sprintf("items %d-%d", items[1], items[length(items)]))
  sprintf("%d of %d items", length(items), n)
}

# Category probabilities of every item along dimension `dim` (the other
# coordinates at 0) and their derivatives along it.
trait_curves <- function(fit, theta, dim) {
  points <- matrix(0, length(theta), fit$dims)
  points[, dim] <- theta
  direction <- replace(numeric(fit$dims), dim, 1)
  lapply(item_probabilities(fit, points, direction = direction),
         function(p) list(p = unname(p[, , drop = FALSE]), dp = attr(p, "derivative")))
}
