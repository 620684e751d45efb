\name{lsat7}
\alias{lsat7}
\docType{data}
\title{LSAT section 7: five dichotomous items}
\description{
  Responses of 1000 examinees to five items of section 7 of the Law School
  Admission Test, a classical data set of item response theory.
}
\usage{lsat7}
\format{
  A data frame with 1000 rows (examinees) and 5 integer columns
  \code{item1} to \code{item5}, each 1 for a correct and 0 for a wrong
  answer.
}
\details{
  The data set holds the 32 response patterns of the file
  \code{system.file("extdata", "lsat7.csv", package = "Quenmire")}, each
  repeated as often as its frequency column says, in the file's order.
}
\source{
  Bock, R. D. and Lieberman, M. (1970). Fitting a response model for
  \eqn{n} dichotomously scored items. \emph{Psychometrika}, 35, 179--197.
}
\examples{
colMeans(lsat7)                  # proportion correct per item
fit <- irt_fit(lsat7, "2PL")
summary(fit)
}
\keyword{datasets}
