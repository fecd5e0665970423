\name{anova.fgweight}
\alias{anova.fgweight}
\alias{formula.fgweight}
\alias{terms.fgweight}
\alias{model.frame.fgweight}
\alias{model.matrix.fgweight}
\alias{fitted.fgweight}
\title{Wald Tests of Terms and the Model of a Fine-Gray Fit}
\description{
  \code{anova} gives the Wald test of each term of a \code{\link{fgweight}}
  fit, or of the terms by which one of two nested fits exceeds the other,
  with the robust (sandwich) variance of the coefficients.  The other
  functions return the formula, terms, model frame, design matrix and
  linear predictor of a fit, so that \code{update} refits it.
}
\usage{
\method{anova}{fgweight}(object, \dots)
\method{formula}{fgweight}(x, \dots)
\method{terms}{fgweight}(x, \dots)
\method{model.frame}{fgweight}(formula, \dots)
\method{model.matrix}{fgweight}(object, \dots)
\method{fitted}{fgweight}(object, type = c("lp", "risk"), \dots)
}
\arguments{
  \item{object, x, formula}{a fit returned by \code{\link{fgweight}}.}
  \item{\dots}{for \code{anova}, optionally a second fit of the same data;
    ignored by the other functions.}
  \item{type}{\code{"lp"}, the linear predictor \eqn{x'\beta}, or
    \code{"risk"}, \eqn{\exp(x'\beta)}, the subdistribution hazard of a
    subject relative to one with every covariate zero.}
}
\details{
  The test of a term takes all of its coefficients together: a factor
  with four levels has one test on 3 degrees of freedom, with statistic
  \eqn{b' V^{-1} b}, \eqn{b} the term's coefficients and \eqn{V} their
  block of \code{vcov(object)}, referred to the chi-square distribution.
  Each term is tested with every other term kept in the model.

  With two fits, the one with fewer coefficients must have a subset of
  the other's terms, and both must be fits of the same data (the same
  \code{data} argument and the same number of subjects).  The test is the
  Wald test, in the larger fit, of the coefficients of the terms the
  smaller fit lacks.  It needs the variance of the larger fit
  (\code{variance = TRUE}).

  There is no likelihood-ratio test and no \code{logLik} method: the
  Fine-Gray estimate maximises a weighted partial likelihood, whose
  censoring weights are themselves estimated, so that its value is not
  a log-likelihood and twice its difference between nested fits is not
  chi-square distributed.  Wald tests with the robust variance are valid.

  \code{formula} returns the regression formula with its response and
  with \code{.} expanded; \code{update(object, . ~ . + z)} refits through
  the stored call.  \code{model.frame} rebuilds the response and
  covariates of the rows the fit used (a row dropped for a missing value
  in the censoring model is dropped too) from the call's \code{data} and
  \code{subset}, which must still be visible.  \code{model.matrix} has no
  intercept column and carries \code{attr(, "assign")}.  \code{fitted}
  returns one value for each subject in the caller's row order; under
  \code{na.action = na.exclude} the rows left out are \code{NA}.
}
\value{
  \code{anova}: a data frame of class \code{c("anova", "data.frame")} with
  columns \code{Df}, \code{Chisq} and \code{Pr(>Chisq)}, one row for each
  term, or rows \code{"Model 1"} (empty) and \code{"Model 2"} when two fits
  are compared.
}
\seealso{\code{\link{fgweight}}, \code{\link{summary.fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
d <- d[!is.na(d$hgb), ]
d$hgbc <- cut(d$hgb, c(0, 11, 13, 15, 30))
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
big <- update(fit, . ~ . + hgbc)
anova(big)
anova(fit, big)
head(fitted(big))
}
\keyword{survival}
