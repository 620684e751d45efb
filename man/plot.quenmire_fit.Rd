\name{plot.quenmire_fit}
\alias{plot.quenmire_fit}
\title{Response curves and information curves of a fitted model}
\description{
  Draws, with base graphics, the item characteristic curves of
  dichotomous items, the category response curves of graded items, the
  item information curves, or the test information with its standard
  error.
}
\usage{
\method{plot}{quenmire_fit}(x, which = c("curves", "item_information", "information",
     "density"),
     items = NULL, dim = 1, theta = NULL,
     legend = TRUE, overlay = NULL, per_page = 16, ask = NULL, group = NULL, ...)
}
\arguments{
  \item{x}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{which}{what to draw (default \code{"curves"}):
    \code{"curves"}, the probability of a correct response (dichotomous
    items) or of each category (graded items); \code{"item_information"},
    the information of each item; \code{"information"}, the test
    information of \code{items} with its standard error
    \eqn{1/\sqrt{I(\theta)}} on the right axis; \code{"density"}, the
    latent density of a one-dimensional fit on the grid's nodes, one curve
    per group (all groups, whatever \code{group}): for \code{density = "EH"}
    the estimated histogram (its weights over the node spacing) with the
    normal of the same mean and SD dashed. Several can be given (names
    may be abbreviated); each starts a new page.}
  \item{items}{the items to draw and to sum into the test information, by
    number or name, each once; \code{NULL} for all.}
  \item{dim}{the dimension along which the curves are drawn; the other
    latent traits are held at 0.}
  \item{theta}{the latent trait values, in increasing order, at which the
    curves are computed; \code{NULL} (the default) chooses them from the
    items drawn (see Details).}
  \item{legend}{whether to draw the legend: the item names when items
    share a panel, the category codes for graded items (below the
    panels), the two curves of the test information.}
  \item{overlay}{for one curve per item (dichotomous response curves and
    item information curves): \code{TRUE} draws all items in one panel,
    \code{FALSE} one panel per item; \code{NULL} overlays up to six items.
    Graded category curves are always drawn one panel per item.}
  \item{per_page}{the largest number of panels on a page; more items go on
    further pages.}
  \item{ask}{whether to ask before each new page; \code{NULL} asks when
    there are several pages on a screen device
    (\code{\link[grDevices]{dev.interactive}}).}
  \item{group}{for a fit of several groups (\code{irt_fit(group = )}):
    one of its groups, to draw the curves and the test information of the
    items as that group answers them (an item free across groups with the
    group's own parameters), under the original item names, which
    \code{items} then uses. \code{NULL} draws every column of the fit, the
    items free across groups once per group (\code{item.group}), and the
    test information as one curve per group (see Details).}
  \item{\dots}{graphical parameters. \code{col}, \code{lty} and
    \code{lwd} are recycled over the curves of a panel: the items of an
    overlay, the categories of a graded item, the information and its
    standard error; in panels of one curve each, over the items.
    \code{main} is the title of the plot (above the page when items have
    panels of their own, where each panel is titled by its item),
    \code{xlab}, \code{ylab}, \code{xlim} and \code{ylim} apply to every
    panel (\code{ylim} to the information axis of the test information),
    and other parameters (such as \code{cex.main} or \code{las}) go to
    every plotting call. Only the parameters of \code{\link[graphics]{par}}
    and \code{\link[graphics]{plot.default}} are taken; any other name is
    an error that names it, and \code{type} is the one-letter type of the
    curves (\code{"l"}, \code{"b"}, \dots): kinds of plot that other
    packages name by \code{type} point to \code{which}
    (\code{type = "trace"} to \code{which = "curves"}, \code{"info"} to
    \code{"information"}, \code{"infotrace"} to
    \code{"item_information"}).}
}
\details{
  The probabilities are computed by the formulas of the estimation core
  (the same bound on probabilities and, for graded items, the cap of each
  boundary curve by the one before it), so that the curves show the model
  that was fitted even for out-of-order intercepts given as \code{start}.
  The information of an item at \eqn{\theta} is \eqn{\sum_c P_c'(\theta)^2
  / P_c(\theta)} over its categories \eqn{c} (for a dichotomous item
  \eqn{P'^2 / (P (1 - P))}), the derivative taken along dimension
  \code{dim}; the test information is the sum over \code{items}, and the
  title says which items were summed. The axis of the standard error ends
  at ten times its smallest value, since it grows without bound where the
  information vanishes.

  The default \code{theta} runs from -4 to 4, widened to whole numbers
  (within -8 to 8) until every curve of the items drawn reaches its
  peak, or 90\% of its full rise, inside the range: the middle categories
  peak there, and the lowest and highest categories (and the two curves of
  a dichotomous item) come within 10\% of their limits, so that items
  whose boundaries lie far from 0 keep all their categories in view. The
  range is spanned by 25 points per unit.

  The category curves of polytomous items are titled by their family
  (\dQuote{Category response curves (graded response model)}, or the
  generalised partial credit, partial credit, rating scale or nominal
  response model); when the items drawn belong to several families, each
  panel names its item's (\code{"q2 (gpcm)"}).

  For a fit of several groups, \code{which = "information"} without
  \code{group} draws one test information curve per group, in the
  group's colour, each summing the chosen columns that the group answers
  (the shared items and the group's own columns of the items free across
  groups), with the standard errors dashed on the right axis; \code{col}
  then runs over the groups and \code{lty} gives the line types of the
  information and the standard error.

  Several pages (more items than \code{per_page}, or several
  \code{which}) go to one page each. A PDF file holds them all, but a
  \code{png()}, \code{jpeg()}, \code{bmp()}, \code{tiff()} or
  \code{svg()} file holds one image: give its file name a page number,
  such as \code{png("curves-\%d.png")}, for one file per page (otherwise
  each page overwrites the one before, and only the last is kept). A
  message says so, once per session, when such a device receives several
  pages.

  A device too small for \code{per_page} panels is refused with a message;
  open a larger one or give a smaller \code{per_page}.
}
\value{
  Invisibly, a list with \code{theta}, \code{probabilities} (per item, a
  matrix with one row per \code{theta} value and one column per category;
  for dichotomous items the columns are wrong and correct),
  \code{information} (one column of item information per item, for all
  items), \code{test_information} (the sum over \code{items}; for a fit
  of several groups without \code{group}, a matrix with one column per
  group) and \code{se} (\eqn{1/\sqrt{}} of it); with \code{"density"} also
  \code{density}: \code{theta} (the nodes), \code{estimated} and
  \code{normal} (one column per group) and \code{histogram} (whether the
  density is an estimated histogram).
}
\seealso{\code{\link{irt_fit}}, \code{\link{simulate_responses}}; \code{\link{item_information}} and \code{\link{test_information}} give the information curves as numbers.}
\examples{
fit <- irt_fit(lsat7, "2PL")
plot(fit, col = c("darkred", "orange", "forestgreen", "steelblue", "purple"),
     lwd = 2, main = "LSAT7", xlab = "Ability")
plot(fit, which = "item_information")
curves <- plot(fit, which = "information", items = c("item1", "item3"))
max(curves$test_information)

graded <- simulate_responses(cbind(a1 = c(1.2, 1.8, 1), d1 = c(1.5, 1, 2),
                                   d2 = c(-0.5, 0, 0.5), d3 = c(-2, -1.5, -1)),
                             n = 500, type = "graded")
plot(irt_fit(graded), items = 2)

# One file per page: the page number goes into the file name.
files <- file.path(tempdir(), "curves-\%d.png")
png(files)
plot(fit, which = c("curves", "information"))
dev.off()
unlink(sprintf(files, 1:2))
}
