\name{tidy.fgweight}
\alias{tidy.fgweight}
\alias{glance.fgweight}
\alias{augment.fgweight}
\title{Tidy Summaries of a Fine-Gray Fit}
\description{
  Methods for the \code{tidy}, \code{glance} and \code{augment} generics
  of the \pkg{generics} package (those that \pkg{broom} uses) for a
  \code{\link{fgweight}} fit: the coefficients as a data frame, the fit in
  one row, and the data with the fit's linear predictor.  Their columns
  and arguments are those of \pkg{broom}'s methods for \code{coxph} fits.
}
\usage{
\method{tidy}{fgweight}(x, exponentiate = FALSE, conf.int = FALSE,
     conf.level = 0.95, \dots)
\method{glance}{fgweight}(x, \dots)
\method{augment}{fgweight}(x, data = model.frame(x), newdata = NULL,
        type.predict = c("lp", "risk"), se_fit = FALSE, \dots)
}
\arguments{
  \item{x}{a fit returned by \code{\link{fgweight}}.}
  \item{exponentiate}{if \code{TRUE}, the estimates and the confidence
    limits are \code{exp(coef)}, the subdistribution hazard ratios, and
    their limits; the standard error, statistic and p-value stay those of
    the coefficient.}
  \item{conf.int}{if \code{TRUE}, add the Wald confidence limits of
    \code{\link[=confint.fgweight]{confint}}.}
  \item{conf.level}{the confidence level of the limits.}
  \item{data}{the data to which \code{augment} adds its columns when
    \code{newdata} is not given: by default the model frame of the fit,
    whose response \code{Surv(etime, status)} becomes the plain columns
    \code{etime} and \code{status} (named after the arguments of the
    call; a name that is also a covariate's is given once), the status a
    factor when it was one.
    It must have one row for each subject of the fit or, when the fit
    dropped rows for missing values, the rows of the data it was fitted
    to (see Details).}
  \item{newdata}{a data frame of covariate values; \code{augment} then
    adds the predictions for its rows.}
  \item{type.predict}{\code{"lp"}, the linear predictor \eqn{x'\beta},
    or \code{"risk"}, \eqn{\exp(x'\beta)}.}
  \item{se_fit}{if \code{TRUE}, add the standard errors of the
    predictions in \code{.se.fit}.}
  \item{\dots}{ignored.}
}
\details{
  The standard errors are those of the fit, the robust (sandwich)
  standard errors, with the correction for the estimated censoring
  distribution unless the fit was made with \code{cens.correction =
  FALSE}; \code{statistic} is the Wald z, coefficient over standard
  error.  A fit made with \code{variance = FALSE} has \code{NA} there,
  and in the test of \code{glance}.

  \code{glance} has no \code{logLik}, \code{AIC} or \code{BIC}: the
  Fine-Gray estimate maximises a weighted partial likelihood whose value
  is not a log-likelihood (see \code{\link{anova.fgweight}}).  Its Wald
  test of all coefficients is \eqn{b' V^{-1} b} on as many degrees of
  freedom as there are coefficients, \eqn{V} = \code{vcov(x)}.

  The linear predictor of \code{augment} is not centred: it is the one
  by which \code{\link[=predict.fgweight]{predict}} scales the baseline
  cumulative hazard, that of a subject with every covariate zero (as
  \code{predict(, reference = "zero")} of a \code{coxph} fit).  Its
  standard error is \eqn{\sqrt{x' V x}}; that of \eqn{\exp(x'\beta)} is
  \eqn{\exp(x'\beta) \sqrt{x' V x}}, by the delta method.  Rows of
  \code{newdata} with a missing covariate get \code{NA}.  When the fit
  dropped rows for missing values and \code{data} has them, they are
  left out under \code{na.omit} and kept with \code{NA} predictions
  under \code{na.exclude}.  \code{augment} adds no residuals.

  The methods are registered when the \pkg{generics} package is loaded
  (\pkg{broom} loads it), so ketumo does not depend on it.  The results
  are tibbles when the \pkg{tibble} package is installed, else data
  frames.
}
\value{
  \code{tidy}: one row for each coefficient, with columns \code{term},
  \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value}
  and, with \code{conf.int = TRUE}, \code{conf.low} and
  \code{conf.high}.

  \code{glance}: one row with \code{n} (subjects), \code{nevent} (events
  of interest), \code{ncompeting} (competing events), \code{ncensored},
  \code{statistic.wald}, \code{p.value.wald} and \code{nobs} (with
  frequency weights the counts are those of the subjects the rows stand
  for).

  \code{augment}: \code{data} or \code{newdata} with the column
  \code{.fitted} and, with \code{se_fit = TRUE}, \code{.se.fit}.
}
\seealso{\code{\link{fgweight}}, \code{\link{summary.fgweight}},
  \code{\link{predictRisk.fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
if (requireNamespace("broom", quietly = TRUE)) {
    print(broom::tidy(fit, exponentiate = TRUE, conf.int = TRUE))
    print(broom::glance(fit))
    nd <- data.frame(age = c(60, 80), sex = c("F", "M"))
    print(broom::augment(fit, newdata = nd, type.predict = "risk", se_fit = TRUE))
}
}
\keyword{survival}
