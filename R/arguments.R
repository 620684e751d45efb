# Arguments that a method does not use are refused rather than swallowed by
# `...`: an error names them, and the names users bring from other packages
# get a pointer to what does the same here.

# `pointers`: for argument names met elsewhere, what to use instead. `call`
# names the method in the message. The arguments are not evaluated.
refuse_unused <- function(..., call, pointers = character(0)) {
  if (!...length()) return(invisible())
  given <- names(match.call(expand.dots = FALSE)$...)
  if (is.null(given)) given <- rep("", ...length())
  unnamed <- sum(!nzchar(given))
  named <- given[nzchar(given)]
  if (length(named)) {
    hints <- vapply(named, function(n) if (n %in% names(pointers)) paste0(": ", pointers[[n]]) else "",
                    character(1))
    stop_input("%s has no argument %s", call,
               paste0(sprintf("'%s'", named), hints, collapse = "; nor "))
  }
  stop_input("%s takes no further unnamed argument%s (%d given); name the arguments that it has",
             call, if (unnamed > 1L) "s" else "", unnamed)
}

# Graphical parameters that plot() passes to the plotting calls: those of
# par() (the read-only ones included, which base graphics itself refuses)
# and of plot.default().
graphical_parameters <- c(
  "adj", "ann", "ask", "bg", "bty", "cex", "cex.axis", "cex.lab", "cex.main", "cex.sub",
  "cin", "col", "col.axis", "col.lab", "col.main", "col.sub", "cra", "crt", "csi", "cxy",
  "din", "err", "family", "fg",
  "fig", "fin", "font", "font.axis", "font.lab", "font.main", "font.sub", "lab", "las",
  "lend", "lheight", "ljoin", "lmitre", "lty", "lwd", "mai", "mar", "mex", "mfcol", "mfg",
  "mfrow", "mgp", "mkh", "new", "oma", "omd", "omi", "page", "pch", "pin", "plt", "ps",
  "pty", "smo", "srt", "tck", "tcl", "usr", "xaxp", "xaxs", "xaxt", "xlog", "xpd", "yaxp",
  "yaxs", "yaxt", "ylbias", "ylog",
  "type", "xlim", "ylim", "log", "main", "sub", "xlab", "ylab", "axes", "frame.plot",
  "panel.first", "panel.last", "asp", "xgap.axis", "ygap.axis")

# Plot types of other packages, and what draws them here.
plot_type_pointers <- c(
  trace = "which = \"curves\"", itemtrace = "which = \"curves\"", ICC = "which = \"curves\"",
  icc = "which = \"curves\"", info = "which = \"information\"", infoSE = "which = \"information\"",
  SE = "which = \"information\"", infotrace = "which = \"item_information\"",
  iteminfo = "which = \"item_information\"", itemInfo = "which = \"item_information\"",
  IIC = "which = \"item_information\"", TIC = "which = \"information\"")

# The further arguments of plot(): graphical parameters pass on; others are
# refused, with pointers for the names of other packages. A plot type that
# names a kind of plot elsewhere points to `which`.
check_plot_dots <- function(...) {
  if (!...length()) return(invisible())
  given <- names(match.call(expand.dots = FALSE)$...)
  if (is.null(given) || any(!nzchar(given)))
    stop_input("further arguments of plot() must be named graphical parameters, such as col = or lwd =")
  if ("type" %in% given) {
    type <- list(...)[["type"]]
    if (is.character(type) && length(type) == 1L && !is.na(type) && nchar(type) > 1L) {
      hint <- if (type %in% names(plot_type_pointers)) sprintf("; for that plot use %s", plot_type_pointers[[type]])
              else sprintf("; the kinds of plot are which = %s", paste0("\"", plot_types, "\"", collapse = ", "))
      stop_input("type = \"%s\" is not a plot type (type is the graphical parameter \"l\", \"p\", \"b\", ...)%s",
                 type, hint)
    }
  }
  unknown <- setdiff(given, graphical_parameters)
  if (length(unknown))
    do.call(refuse_unused, c(stats::setNames(as.list(seq_along(unknown)), unknown),
                             list(call = "plot() of a fit", pointers = plot_pointers)))
  invisible()
}

plot_pointers <- c(
  which.items = "use items =", theta_lim = "use theta = seq(from, to, length.out = 201)",
  facet_items = "use overlay =", auto.key = "use legend =", npts = "use theta =",
  MI = "plot() draws the estimates only")
