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
\method{plot}{quenmire_fit}(x, which = c("curves", "item_information", "information"),
     items = NULL, dim = 1, theta = seq(-4, 4, length.out = 201),
     legend = TRUE, overlay = NULL, per_page = 16, ask = NULL, ...)
}
\arguments{
  \item{x}{a \code{quenmire_fit} from \code{\link{irt_fit}}.}
  \item{which}{what to draw (default \code{"curves"}):
    \code{"curves"}, the probability of a correct response (dichotomous
    items) or of each category (graded items); \code{"item_information"},
    the information of each item; \code{"information"}, the test
    information of \code{items} with its standard error
    \eqn{1/\sqrt{I(\theta)}} on the right axis. Several can be given (names
    may be abbreviated); each starts a new page.}
  \item{items}{the items to draw and to sum into the test information, by
    number or name, each once; \code{NULL} for all.}
  \item{dim}{the dimension along which the curves are drawn; the other
    latent traits are held at 0.}
  \item{theta}{the latent trait values, in increasing order, at which the
    curves are computed.}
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

  A device too small for \code{per_page} panels is refused with a message;
  open a larger one or give a smaller \code{per_page}.
}
\value{
  Invisibly, a list with \code{theta}, \code{probabilities} (per item, a
  matrix with one row per \code{theta} value and one column per category;
  for dichotomous items the columns are wrong and correct),
  \code{information} (one column of item information per item, for all
  items), \code{test_information} (the sum over \code{items}) and
  \code{se} (\eqn{1/\sqrt{}} of it).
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
}
