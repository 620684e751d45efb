# Base-graphics plots of a fitted model: item (or category) response curves,
# item information curves, the test information with its standard error and
# the latent density.
# Every curve comes from item_probabilities(), the core's own formulas.

plot_types <- c("curves", "item_information", "information", "density")

plot.quenmire_fit <- function(x, which = c("curves", "item_information", "information", "density"),
                              items = NULL, dim = 1, theta = NULL,
                              legend = TRUE, overlay = NULL, per_page = 16, ask = NULL,
                              group = NULL, ...) {
  check_plot_dots(...)
  which <- if (missing(which)) "curves" else match_plot_types(which)
  densities <- if ("density" %in% which) latent_densities(x)
  # One group's curves: the fit as that group sees it, its items under
  # their original names.
  group_label <- NULL
  if (!is.null(group)) {
    k <- check_plot_group(group, x)
    group_label <- x$group_info$levels[k]
    x <- group_view(x, k, group_columns(x, k), integer(0))
  }
  names <- colnames(x$data)
  items <- check_plot_items(items, names)
  dim <- check_count(dim, "dim")
  if (dim > x$dims) stop_input("dim must be a dimension of the fit, 1 ... %d", x$dims)
  if (is.null(theta)) {
    theta <- default_theta(x, items, dim)
  } else if (!is.numeric(theta) || length(theta) < 2L || !all(is.finite(theta)) || is.unsorted(theta, strictly = TRUE)) {
    stop_input("theta must be at least two finite values in increasing order")
  }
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
  # A fit of several groups: one test information curve per group, over
  # the chosen columns that the group answers.
  by_group <- !is.null(x$group_info)
  test_information <- if (by_group) {
    levels <- x$group_info$levels
    sums <- vapply(seq_along(levels), function(k)
      rowSums(information[, intersect(group_columns(x, k), items), drop = FALSE]), numeric(length(theta)))
    matrix(sums, length(theta), dimnames = list(NULL, levels))
  } else {
    rowSums(information[, items, drop = FALSE])
  }
  result <- list(theta = theta, probabilities = stats::setNames(lapply(curves, `[[`, "p"), names),
                 information = information, test_information = test_information,
                 se = 1 / sqrt(test_information))

  graded <- x$type != "dichotomous"
  if (isTRUE(overlay) && graded && "curves" %in% which)
    stop_input("overlay = TRUE draws one curve per item, but a graded item has one curve per category; leave overlay = NULL for one panel per item")
  setting <- list(fit = x, items = items, names = names, theta = theta, legend = legend,
                  per_page = per_page, args = graphics_args, group = group_label,
                  axis = if (x$dims == 1L) "theta" else sprintf("theta%d (other dimensions at 0)", dim))
  if (!is.null(densities)) result$density <- densities
  pages <- vapply(which, function(w) {
    panels <- if (w %in% c("information", "density")) 1L else if (use_overlay(w, overlay, graded, length(items))) 1L else length(items)
    as.integer(ceiling(panels / per_page))
  }, integer(1))
  note_single_page_device(sum(pages))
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
    } else if (w == "density") {
      draw_page(function() draw_density(setting, densities), 1L)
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

# The default trait axis: -4 ... 4, widened to whole numbers (within
# -plot_range_limit ... plot_range_limit) until every category curve of the
# items drawn peaks, or rises to 90 % of its full rise, inside it. Graded
# items whose boundaries lie far from 0 would otherwise lose their lowest or
# highest categories off the edge. The limit keeps an item that is nearly
# flat along the trait from stretching the axis of all the others; no one of
# a standard normal population lies beyond it.
plot_range_limit <- 8
plot_range_share <- 0.9
default_theta <- function(fit, items, dim) {
  wide <- seq(-plot_range_limit, plot_range_limit, by = 0.05)
  curves <- trait_curves(fit, wide, dim, items)
  needed <- unlist(lapply(curves, function(curve) apply(curve$p, 2, function(p) {
    rise <- max(p) - min(p)
    # A curve flat along this dimension needs no room.
    if (rise < 1e-6) return(NA_real_)
    high <- wide[(p - min(p)) / rise >= plot_range_share]
    high[which.min(abs(high))]
  })))
  needed <- needed[!is.na(needed)]
  low <- floor(min(-4, needed))
  high <- ceiling(max(4, needed))
  seq(low, high, length.out = 25L * (high - low) + 1L)
}

# A plot of several pages on a device that writes one image per file keeps
# only the last page unless the file name numbers the pages. The device does
# not tell its file name, so the note cannot see a %d already there: it is
# given once per session.
single_page_devices <- c("png", "jpeg", "bmp", "tiff", "svg", "agg_png", "agg_jpeg", "agg_tiff", "agg_supertransparent")
plot_notes <- new.env(parent = emptyenv())
note_single_page_device <- function(pages) {
  device <- names(grDevices::dev.cur())
  if (pages < 2L || !device %in% single_page_devices || isTRUE(plot_notes$pages)) return(invisible())
  plot_notes$pages <- TRUE
  message(sprintf("this plot has %d pages; a %s() file holds one page, so its file name needs a page number such as %%d (%s(\"plot-%%d.%s\")) to keep every page, one file each, or only the last page is kept (shown once per session)",
                  pages, device, device, sub("^agg_", "", device)))
}

check_plot_group <- function(group, fit) {
  info <- fit$group_info
  if (is.null(info)) stop_input("group is for fits of several groups (irt_fit(group = ...))")
  if (length(group) != 1L || is.na(group) || !as.character(group) %in% info$levels)
    stop_input("group must be one of the fit's groups (%s)", paste(info$levels, collapse = ", "))
  match(as.character(group), info$levels)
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

# The item model of every column of a fit, and the names of the polytomous
# ones for titles.
item_families <- function(fit) {
  if (fit$families) return(unname(fit$item_models))
  rep(if (fit$type == "dichotomous") fit$model else "graded", ncol(fit$data))
}
family_names <- c(graded = "graded response model", gpcm = "generalised partial credit model",
                  pcm = "partial credit model", rsm = "rating scale model",
                  nominal = "nominal response model")

# A page title, with the group whose curves it shows.
group_title <- function(title, group) if (is.null(group)) title else sprintf("%s, group %s", title, group)

draw_items <- function(s, which, values, overlay) {
  fit <- s$fit
  graded <- fit$type != "dichotomous" && which == "curves"
  ylab <- if (which == "item_information") "Information" else if (graded) "P(category)" else "P(correct)"
  # Category curves are titled by their items' family; panels of items of
  # several families name each item's.
  families <- item_families(fit)[s$items]
  mixed <- graded && length(unique(families)) > 1L
  category_title <- if (!mixed && families[1] %in% names(family_names))
    sprintf("Category response curves (%s)", family_names[[families[1]]]) else "Category response curves"
  title <- switch(which, curves = if (graded) category_title else "Item characteristic curves",
                  item_information = "Item information curves")
  title <- group_title(title, s$group)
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
                   main = if (mixed) sprintf("%s (%s)", s$names[i], item_families(fit)[i]) else s$names[i],
                   xlab = pick(panel_args$xlab, s$axis),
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

# Test information (left axis) and its standard error 1 / sqrt(I) (right
# axis); for a fit of several groups one pair of curves per group (a column
# of `information` each), in the group's colour.
draw_test_information <- function(s, information) {
  if (is.matrix(information)) return(draw_group_information(s, information))
  curve_args <- s$args$curve
  panel_args <- s$args$panel
  colours <- rep_len(pick(curve_args$col, c(1, 2)), 2)
  lty <- rep_len(pick(curve_args$lty, c(1, 2)), 2)
  lwd <- rep_len(pick(curve_args$lwd, 1), 2)
  se <- 1 / sqrt(information)
  par(mfrow = c(1, 1), mar = c(5, 4, 4, 4.5) + 0.1)
  args <- list(s$theta, information, type = "l", col = colours[1], lty = lty[1], lwd = lwd[1],
               main = pick(panel_args$main, group_title(sprintf("Test information (%s)", summed_items(s$items, s$names)), s$group)),
               xlab = pick(panel_args$xlab, s$axis), ylab = pick(panel_args$ylab, "Information"),
               ylim = pick(panel_args$ylim, c(0, 1.2 * max(information))))
  if (!is.null(panel_args$xlim)) args$xlim <- panel_args$xlim
  do.call(graphics::plot, utils::modifyList(args, s$args$other))
  draw_se_axis(s, se, colours[2], lty[2], lwd[2])
  if (s$legend)
    graphics::legend("top", legend = c("Information", "Standard error (right axis)"),
                     col = colours, lty = lty, lwd = lwd, bty = "n", cex = 0.8)
}

draw_group_information <- function(s, information) {
  curve_args <- s$args$curve
  panel_args <- s$args$panel
  groups <- colnames(information)
  n <- length(groups)
  colours <- rep_len(pick(curve_args$col, curve_colours(n)), n)
  lty <- rep_len(pick(curve_args$lty, c(1, 2)), 2)
  lwd <- rep_len(pick(curve_args$lwd, 1), n)
  par(mfrow = c(1, 1), mar = c(5, 4, 4, 4.5) + 0.1)
  args <- list(s$theta, information, type = "l", col = colours, lty = lty[1], lwd = lwd,
               main = pick(panel_args$main, sprintf("Test information by group (%s)", group_summed_items(s))),
               xlab = pick(panel_args$xlab, s$axis), ylab = pick(panel_args$ylab, "Information"),
               ylim = pick(panel_args$ylim, c(0, 1.2 * max(information))))
  if (!is.null(panel_args$xlim)) args$xlim <- panel_args$xlim
  do.call(graphics::matplot, utils::modifyList(args, s$args$other))
  draw_se_axis(s, 1 / sqrt(information), colours, lty[2], lwd)
  if (s$legend)
    graphics::legend("top", legend = c(groups, "information", "standard error (right axis)"),
                     col = c(colours, "black", "black"), lty = c(rep(lty[1], n), lty), lwd = c(lwd, 1, 1),
                     bty = "n", cex = 0.8, ncol = 2)
}

# The standard error curves over the information, on their own right axis.
draw_se_axis <- function(s, se, col, lty, lwd) {
  panel_args <- s$args$panel
  # The standard error grows without bound where the information vanishes;
  # its axis stops at ten times its smallest value.
  finite <- se[is.finite(se)]
  # The headroom above both curves keeps the legend clear of them.
  limit <- c(0, 1.2 * min(max(finite), 10 * min(finite)))
  par(new = TRUE)
  graphics::matplot(s$theta, se, type = "l", col = col, lty = lty, lwd = lwd,
                    axes = FALSE, xlab = "", ylab = "", ylim = limit, xlim = pick(panel_args$xlim, range(s$theta)))
  graphics::axis(4)
  graphics::mtext("Standard error", side = 4, line = 2.5)
}

# What the group curves sum: the original items when every column is drawn.
group_summed_items <- function(s) {
  if (length(s$items) == length(s$names)) return(sprintf("all %d items", length(s$fit$group_info$items)))
  summed_items(s$items, s$names)
}

# What a test information curve sums, for its title.
summed_items <- function(items, names) {
  n <- length(names)
  if (length(items) == n && all(items == seq_len(n))) return(sprintf("all %d items", n))
  if (length(items) <= 4L) return(paste(names[items], collapse = ", "))
  if (all(diff(items) == 1L)) return(sprintf("items %d-%d", items[1], items[length(items)]))
  sprintf("%d of %d items", length(items), n)
}

# Category probabilities of the items along dimension `dim` (the other
# coordinates at 0) and their derivatives along it.
trait_curves <- function(fit, theta, dim, items = seq_len(nrow(fit$core$zetas))) {
  points <- matrix(0, length(theta), fit$dims)
  points[, dim] <- theta
  direction <- replace(numeric(fit$dims), dim, 1)
  lapply(item_probabilities(fit, points, items, direction = direction),
         function(p) list(p = unname(p[, , drop = FALSE]), dp = attr(p, "derivative")))
}

# The latent density of every group of a one-dimensional fit on the grid's
# nodes: estimated (the histogram's weights over the node spacing, or the
# normal density) and the normal of the same mean and SD.
latent_densities <- function(fit) {
  if (fit$dims != 1L) stop_input("which = \"density\" draws the density of one trait; the fit has %d dimensions", fit$dims)
  x <- fit$grid$nodes[, 1]
  lat <- fit$latent
  groups <- if (is.null(lat)) "all" else lat$groups
  means <- if (is.null(lat)) 0 else lat$means[, 1]
  sds <- if (is.null(lat)) 1 else lat$sds[, 1]
  normal <- vapply(seq_along(groups), function(k) stats::dnorm(x, means[k], sds[k]), numeric(length(x)))
  estimated <- if (!is.null(lat$histogram)) lat$histogram / (x[2] - x[1]) else normal
  dimnames(normal) <- dimnames(estimated) <- list(NULL, groups)
  list(theta = x, estimated = matrix(estimated, length(x), dimnames = list(NULL, groups)),
       normal = matrix(normal, length(x), dimnames = list(NULL, groups)),
       histogram = !is.null(lat$histogram))
}

draw_density <- function(s, densities) {
  curve_args <- s$args$curve
  panel_args <- s$args$panel
  groups <- colnames(densities$estimated)
  n <- length(groups)
  colours <- rep_len(pick(curve_args$col, curve_colours(n)), n)
  lwd <- rep_len(pick(curve_args$lwd, 1), n)
  histogram <- densities$histogram
  par(mfrow = c(1, 1), mar = c(5, 4, 4, 2) + 0.1)
  args <- list(densities$theta, densities$estimated, type = "l", col = colours, lty = 1, lwd = lwd,
               main = pick(panel_args$main, if (histogram) "Latent density: empirical histogram and normal" else "Latent density (normal)"),
               xlab = pick(panel_args$xlab, "theta"), ylab = pick(panel_args$ylab, "Density"),
               ylim = pick(panel_args$ylim, c(0, 1.1 * max(densities$estimated, densities$normal))))
  # The axis spans the nodes where some curve has at least 1/1000 of the
  # highest density, not the grid's empty ends.
  seen <- which(apply(cbind(densities$estimated, densities$normal), 1, max) >=
                  1e-3 * max(densities$estimated, densities$normal))
  args$xlim <- pick(panel_args$xlim, range(densities$theta[seen]))
  do.call(graphics::matplot, utils::modifyList(args, s$args$other))
  if (histogram)
    graphics::matlines(densities$theta, densities$normal, col = colours, lty = 2, lwd = lwd)
  if (s$legend && (histogram || n > 1L)) {
    labels <- if (n > 1L) sprintf("group %s", groups) else "estimated"
    if (histogram) labels <- c(labels, if (n > 1L) sprintf("normal, group %s", groups) else "normal (same mean and SD)")
    graphics::legend("topright", legend = labels, col = c(colours, if (histogram) colours),
                     lty = c(rep(1, n), if (histogram) rep(2, n)), lwd = c(lwd, if (histogram) lwd),
                     bty = "n", cex = 0.8)
  }
}
