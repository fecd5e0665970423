\name{plot.fgweight}
\alias{plot.fgweight}
\title{Plot Predicted Cumulative Incidence Curves}
\description{
  Draws the predicted cumulative incidence of the cause of interest as
  step functions, one curve per row of \code{newdata}, with pointwise
  confidence limits as shaded bands, in base graphics.
}
\usage{
\method{plot}{fgweight}(x, newdata, conf.int = TRUE, col = NULL, lty = 1L, lwd = 2,
     xlab = "Time", ylab = "Cumulative incidence", xlim = NULL, ylim = NULL,
     legend = NULL, legend.pos = "topleft", ...)
}
\arguments{
  \item{x}{a fit returned by \code{\link{fgweight}} with \code{variance = TRUE}.}
  \item{newdata}{covariate values, as for \code{\link{predict.fgweight}};
    the mean covariate row if missing.}
  \item{conf.int}{draw the confidence limits (95\%, log-log scale).  For a
    fit of the scalable engine whose influences on the baseline hazard at
    every event time would exceed \eqn{2^{26}}{2^26} numbers (subjects
    times event times), the standard errors are computed at a few hundred
    event times spread over the range or more (first and last included)
    and held from each to the next; the limits are formed around the
    curve at every event time.  The standard errors are those of
    \code{\link{predict.fgweight}}, clustered for a fit with clusters.}
  \item{col, lty, lwd}{colours, line types and widths of the curves,
    recycled; the bands take the colour of their curve, lightened.  By
    default one curve is black and several get distinct hues
    (\code{grDevices::hcl.colors(k, "Dark 3")}).}
  \item{xlab, ylab}{as for \code{\link{plot.default}}.}
  \item{xlim}{by default from 0 to the last observed time of the data
    (on the engine's scale), to which the curves are carried, as
    survival curves are.}
  \item{ylim}{by default the range of what is drawn within \code{xlim}:
    the curves and, when drawn, their bands.}
  \item{legend}{labels of the curves; by default, when there is more than
    one curve, the covariate values of each row of \code{newdata}
    (such as \code{"age = 60, sex = F"}); \code{character()} for none.}
  \item{legend.pos}{where the legend goes: one of the keywords of
    \code{\link{legend}} (\code{"topleft"}, \code{"bottomright"},
    \dots), the coordinates \code{c(x, y)} of its top left corner, or a
    list with \code{x} and \code{y} such as \code{locator(1)} returns.}
  \item{\dots}{passed to \code{\link{plot.default}} for the frame
    (\code{main}, \code{las}, \code{log}, \dots).}
}
\value{
  The prediction that was drawn (see \code{\link{predict.fgweight}}),
  invisibly; the rows of its matrices are not named by their times
  (\code{$time} gives them).
}
\seealso{\code{\link{predict.fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d[1:400, ])
plot(fit, data.frame(age = c(60, 80), sex = "M"), xlab = "Months")
plot(fit, data.frame(age = c(50, 65, 80), sex = "F"), conf.int = FALSE,
     lwd = 3, lty = 1:3, legend = c("50", "65", "80"),
     legend.pos = "bottomright", xlim = c(0, 240), xlab = "Months")
}
\keyword{survival}
\keyword{hplot}
