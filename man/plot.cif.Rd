\name{plot.cif}
\alias{plot.cif}
\title{Plot Cumulative Incidence Curves}
\description{
  Draws the cumulative incidence curves of a \code{\link{cif}} object in
  base graphics: one panel per cause with a curve and a pointwise
  confidence band for each group, or one panel per group with the causes'
  incidences stacked.
}
\usage{
\method{plot}{cif}(x, type = c("curves", "stacked"), cause = NULL, conf.int = TRUE,
     conf.level = 0.95, col = NULL, lty = 1L, xlab = "Time",
     ylab = "Cumulative incidence", xlim = NULL, ylim = c(0, 1),
     legend = TRUE, ...)
}
\arguments{
  \item{x}{an object returned by \code{\link{cif}}.}
  \item{type}{\code{"curves"}: a panel per cause, a step curve per group;
    \code{"stacked"}: a panel per group, in which the area of each cause
    is stacked on those of the causes before it, so that the top edge is
    the incidence of any event.}
  \item{cause}{the causes to draw (default all of the fit).}
  \item{conf.int, conf.level}{draw pointwise confidence bands of this
    level (with \code{type = "curves"}): the estimate plus or minus the
    normal quantile times its standard error, cut to [0, 1].}
  \item{col, lty}{colours (of the groups, or of the causes when stacked)
    and line types, recycled.}
  \item{xlab, ylab, xlim, ylim}{as for \code{\link{plot.default}}; the
    curves are drawn up to the last time observed in each group.}
  \item{legend}{draw a legend when a panel holds more than one curve.}
  \item{\dots}{passed to \code{\link{plot.default}}.}
}
\value{\code{x}, invisibly.  Several panels are laid out with
  \code{par(mfrow)}, which is restored afterwards.}
\seealso{\code{\link{cif}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- cif(Surv(etime, status) ~ sex, data = d)
plot(fit, xlab = "Months")
plot(fit, type = "stacked", xlab = "Months")
}
\keyword{survival}
\keyword{hplot}
