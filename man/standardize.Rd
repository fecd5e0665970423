\name{standardize}
\alias{standardize}
\alias{standardize.fgweight}
\alias{print.standardized_cif}
\alias{as.data.frame.standardized_cif}
\alias{plot.standardized_cif}
\alias{tidy.standardized_cif}
\title{Standardised Cumulative Incidence and Risk Contrasts}
\description{
  The absolute risk of the cause of interest under each level of an
  exposure, averaged over the subjects of the fit (standardisation, or
  g-computation), and the risk differences and ratios between levels, with
  standard errors and confidence limits from the influence function.
}
\usage{
standardize(fit, ...)
\method{standardize}{fgweight}(fit, exposure, times, levels = NULL, reference = NULL,
            data = NULL, conf.int = 0.95,
            conf.type = c("log-log", "plain", "log"), influence = FALSE, ...)
\method{print}{standardized_cif}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{as.data.frame}{standardized_cif}(x, row.names = NULL, optional = FALSE,
              which = c("cif", "contrasts"), ...)
\method{plot}{standardized_cif}(x, contrast = FALSE, conf.int = TRUE, col = NULL, lty = 1L,
     lwd = 2, xlab = "Time", ylab = NULL, xlim = NULL, ylim = NULL,
     legend.pos = "topleft", ...)
\method{tidy}{standardized_cif}(x, ...)
}
\arguments{
  \item{fit}{a fit returned by \code{\link{fgweight}} with its variance.}
  \item{exposure}{the name of a covariate of the model (a variable of
    its formula), such as \code{"sex"}.  It may enter the model through
    interactions or transformations: the design is rebuilt from the data
    with the exposure set, as \code{\link{predict.fgweight}} builds it.}
  \item{times}{the horizons, on the scale of the fit's times.}
  \item{levels}{the values to set the exposure to: by default every level
    of a factor (or character) exposure, \code{FALSE} and \code{TRUE} of
    a logical one and the two values of a numeric exposure with two;
    for a numeric exposure with more values they must be given.}
  \item{reference}{the level the contrasts are taken against; by default
    the first.}
  \item{data}{the data the model was fitted to; \code{NULL} (the
    default) evaluates the fit's \code{data} argument again in the
    caller's frame.  The
    call's \code{subset} and the rows \code{na.action} left out are
    applied; the design built from them must be the fitted one, or it is
    an error (the data have changed since the fit).}
  \item{conf.int}{the confidence level.}
  \item{conf.type}{the scale of the limits of the standardised incidence,
    as in \code{\link{predict.fgweight}}.  The limits of a difference are
    symmetric on its own scale, those of a ratio on the log scale.}
  \item{influence}{if \code{TRUE}, the result holds each subject's
    influence on the standardised incidences (\code{influence}, a list by
    level of matrices with a row for each subject fitted and a column for
    each time).}
  \item{x}{a result of \code{standardize()}.}
  \item{digits}{significant digits to print.}
  \item{row.names, optional}{as for \code{as.data.frame}.}
  \item{which}{\code{"cif"} the standardised incidences, \code{"contrasts"}
    the differences and ratios.}
  \item{contrast}{if \code{TRUE}, \code{plot()} draws the differences
    from the reference level instead of the standardised curves.}
  \item{col, lty, lwd, xlab, ylab, xlim, ylim}{graphical parameters: one
    colour, line type and width per curve.}
  \item{legend.pos}{the position of the legend, as in
    \code{\link{plot.fgweight}}.}
  \item{\dots}{not used by \code{standardize()}; passed to \code{plot()}.}
}
\details{
  For level \eqn{a} of the exposure and time \eqn{t},
  \deqn{\bar F(t \mid a) = \sum_i c_i F(t \mid Z_i^{(a)}) / \sum_i c_i,}{Fbar(t | a) = sum_i c_i F(t | Z_i(a)) / sum_i c_i,}
  where \eqn{Z_i^{(a)}}{Z_i(a)} is subject \eqn{i}'s covariates with the
  exposure set to \eqn{a}, \eqn{F(t \mid z) = 1 - \exp(-\Lambda_0(t)
  e^{z'\beta})}{F(t | z) = 1 - exp(-L0(t) exp(z' beta))} the fitted
  cumulative incidence, and \eqn{c_i} the case weight of the fit
  (sampling or frequency weights), 1 without weights.  The difference is
  \eqn{\bar F(t \mid a) - \bar F(t \mid r)}{Fbar(t | a) - Fbar(t | r)} and
  the ratio \eqn{\bar F(t \mid a) / \bar F(t \mid r)}{Fbar(t | a) / Fbar(t | r)}
  for the reference level \eqn{r}; a ratio where either incidence is 0
  (before the first event) is \code{NA}.

  Subject \eqn{j}'s influence on \eqn{\bar F}{Fbar} is the derivative of
  the whole estimator in its case weight: the influence of the
  coefficients and of the baseline hazard (with the correction for the
  estimated censoring distribution when the fit has it,
  \code{cens.correction = TRUE}), carried through the average, plus the
  term of the empirical covariate distribution,
  \eqn{c_j (F(t \mid Z_j^{(a)}) - \bar F) / \sum_i c_i}{c_j (F(t | Z_j(a)) - Fbar) / sum_i c_i}.
  The standard error is the root of the sum of squares of the
  influences; with clusters, of their sums within each cluster; with
  frequency weights, each row counted as the subjects it stands for.  The
  influence of a difference is the difference of the influences; that of
  a log ratio the difference of the influences divided by the incidences.
  Every design of \code{\link{fgweight}} is taken (strata or covariates
  in the censoring model, case or frequency weights, clusters, delayed
  entry), except the weights of a propensity model, which is an error:
  their estimation would enter through the hazard and the averaging
  weights, which these standard errors do not carry, and several rows
  per subject (\code{id}), whose rows are no sample of subjects to
  average over: standardise a fit on one row per subject.

  With delayed entry and \code{cens.correction = TRUE}, the baseline
  hazard's influence takes in the estimated entry distribution through the
  coefficients only, as in \code{\link{predict.fgweight}}; the standard
  errors are then approximate, and a warning says so.  With
  \code{cens.correction = FALSE} they are those of the censoring and entry
  distributions taken as known.

  \code{plot()} draws the standardised curves (or the differences) at 0
  and every event time of the fit (thinned as the bands of
  \code{\link{plot.fgweight}} are) with pointwise bands.
}
\value{
  \code{standardize()} returns an object of class
  \code{"standardized_cif"}, a list with \code{exposure}, \code{levels}
  (as strings), \code{reference}, \code{time}, \code{n} (the subjects
  averaged over), \code{cif} (a data frame with columns \code{level},
  \code{time}, \code{cif}, \code{se}, \code{lower}, \code{upper}),
  \code{contrasts} (columns \code{contrast}, such as \code{"M vs F"},
  \code{type} (\code{"difference"} or \code{"ratio"}), \code{time},
  \code{estimate}, \code{se}, \code{lower}, \code{upper}; \code{NULL} for
  a single level) and, with \code{influence = TRUE}, \code{influence}.
  \code{tidy()} (of the generics package) gives both tables in one, with
  columns \code{term} (\code{"cif"}, \code{"difference"} or
  \code{"ratio"}), \code{level}, \code{time}, \code{estimate},
  \code{std.error}, \code{conf.low} and \code{conf.high}.
}
\seealso{\code{\link{fgweight}}, \code{\link{predict.fgweight}}, \code{\link{cif}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ sex + age, data = d)
s <- standardize(fit, "sex", times = c(120, 240))
s
plot(s)
}
\keyword{survival}
