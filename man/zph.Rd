\name{zph}
\alias{zph}
\alias{print.zph.fgweight}
\alias{plot.zph.fgweight}
\title{Test of Proportional Subdistribution Hazards}
\description{
  For each term of a Fine-Gray fit and for all of them together, the
  score test that a coefficient changes linearly in a transform of time,
  with the scaled Schoenfeld residuals that estimate the coefficient as a
  function of time.  The test and the residuals are those of
  \code{survival::cox.zph} for the weighted Cox model of the
  counting-process form of the data that the Fine-Gray fit is.
}
\usage{
zph(fit, transform = "km", terms = TRUE, global = TRUE)
\method{print}{zph.fgweight}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{plot}{zph.fgweight}(x, resid = TRUE, se = TRUE, df = 4, nsmo = 40, var,
     xlab = "Time", ylab, lty = 1:2, col = 1, lwd = 1, ...)
}
\arguments{
  \item{fit}{a fit returned by \code{\link{fgweight}}, of either engine,
    with or without its variance.}
  \item{transform}{the transform \eqn{g} of time: \code{"km"},
    \code{"rank"}, \code{"identity"} or a function that takes the vector
    of event times and returns one finite number for each; see Details.}
  \item{terms}{if \code{TRUE}, one test for each term of the model (the
    columns of a factor tested together, on as many degrees of freedom);
    if \code{FALSE}, one for each coefficient.}
  \item{global}{if \code{TRUE}, a last row \code{GLOBAL} tests all
    coefficients together (as \code{cox.zph}, also when there is a
    single term).}
  \item{x}{the result of \code{zph}.}
  \item{digits}{significant digits to print.}
  \item{resid}{if \code{TRUE}, the scaled Schoenfeld residuals are drawn
    as points.}
  \item{se}{if \code{TRUE}, the band of two standard errors around the
    smooth.}
  \item{df}{the degrees of freedom of the natural spline of the smooth;
    \code{df = 2} gives a straight line.}
  \item{nsmo}{the number of points at which the smooth is drawn.}
  \item{var}{the terms to plot, by name or position; all by default.}
  \item{xlab, ylab}{axis labels; \code{ylab} defaults to
    \dQuote{Beta(t) for} the term, and may be a vector, one for each plot.}
  \item{lty, col, lwd}{line type, colour and width of the smooth and, as
    their second element, of the band.}
  \item{\dots}{further arguments to \code{plot}; not used by \code{print}.}
}
\details{
  The Fine-Gray estimating equation is the score of a weighted Cox
  partial likelihood over the subdistribution risk sets: at an event time
  \eqn{t} a subject under observation has weight \eqn{w_i}{w_i} (its case
  weight, 1 without weights) and one whose competing event came before
  \eqn{t} keeps \eqn{w_i}{w_i} times its censoring-weight ratio.  With
  \eqn{\bar z(t)}{zbar(t)} and \eqn{V(t)} the weighted mean and covariance
  of the covariates over that risk set at the fitted \eqn{\beta}{beta},
  the model \eqn{\beta(t) = \beta + \theta g(t)}{beta(t) = beta + theta g(t)}
  has at \eqn{\theta = 0}{theta = 0} the score
  \eqn{U = \sum_i w_i g(t_i)\{z_i - \bar z(t_i)\}}{U = sum_i w_i g(t_i) (z_i - zbar(t_i))}
  over the events of interest, and information blocks
  \eqn{I_{\beta\beta} = \sum_t d(t) V(t)}{I_bb = sum_t d(t) V(t)},
  \eqn{I_{\beta\theta} = \sum_t d(t) g(t) V(t)}{I_bt = sum_t d(t) g(t) V(t)} and
  \eqn{I_{\theta\theta} = \sum_t d(t) g(t)^2 V(t)}{I_tt = sum_t d(t) g(t)^2 V(t)},
  \eqn{d(t)} the weighted number of events at \eqn{t}.  The test of the
  columns \eqn{J} of a term is
  \eqn{U_J^\top (I_{\theta\theta} - I_{\theta\beta} I_{\beta\beta}^{-1} I_{\beta\theta})_{JJ}^{-1} U_J}{U_J' [(I_tt - I_tb I_bb^-1 I_bt)_JJ]^-1 U_J}
  (the score test with the extended model's information, which
  \code{cox.zph} computes since survival 3.0), chi-square on
  \eqn{|J|} degrees of freedom.  It does not depend on adding a
  constant to \eqn{g}.  It uses the model-based information, not the
  robust variance of the fit.

  The transforms, evaluated at the event times of interest:
  \describe{
    \item{\code{"identity"}}{the time itself.}
    \item{\code{"km"}}{\eqn{1 - S(t-)}, \eqn{S} the product-limit
      estimate over the subdistribution risk sets counted without their
      weights: at an event time, the subjects of positive case weight
      under observation (entered before it, observed time not before
      it) together with those whose competing event came before it, and
      the events of interest there, each row counted once, or, with
      frequency weights, as the subjects it stands for.  This is the Kaplan-Meier estimate
      that \code{cox.zph} takes of the \code{survival::finegray} form of
      the data, whose rows carry a competing event's subject to the end
      of follow-up.  (Within a censoring stratum whose censoring survival
      falls to 0 before the end of follow-up, those subjects are still
      counted where their weight is 0.)}
    \item{\code{"rank"}}{the rank of the event time among the observed
      times of all subjects of positive case weight (with frequency
      weights, each row as many times as its weight), ties averaged: what
      \code{cox.zph} uses for right-censored data.  It is not the rank
      \code{cox.zph} gives on the \code{finegray} data, which ranks among
      the ends of that data's intervals, an artefact of how the
      competing-event subjects' follow-up is cut into rows.}
  }

  The scaled Schoenfeld residual of event \eqn{i} is
  \eqn{\hat\beta + D\, r_i I_{\beta\beta}^{-1}}{beta + D r_i I_bb^-1},
  \eqn{r_i = z_i - \bar z(t_i)}{r_i = z_i - zbar(t_i)} and \eqn{D} the
  number of events (as \code{residuals(type = "scaledsch")}; with
  frequency weights the number of events the rows stand for, and the
  plot's smooth takes each residual as many times as its row's weight,
  as for the data with each row repeated).  With
  \code{terms = TRUE} a term of several columns is first replaced by its
  linear predictor (with coefficient 1), so that each term has one
  column of residuals, as in \code{cox.zph}.  The plot smooths them
  against \eqn{g(t)} by least squares on a natural-spline basis
  (\code{splines::ns}, with intercept, its knots at quantiles of the
  residuals' \eqn{g(t)} and the \code{nsmo} points of the curve
  together, which gives the curve \code{plot.cox.zph} draws); the band is the smooth plus and
  minus two standard errors, each residual taken to have variance the
  diagonal element of \code{var}.  For \code{"km"} and \code{"rank"}
  the time axis is labelled in the original times.

  For a fit of the reference engine the moments are evaluated in double
  precision at its coefficients on the data as it saw them (times and
  covariates rounded to single precision).  For a Cox-model censoring
  distribution the censoring coefficients are fitted again in double
  precision.
}
\value{
  An object of class \code{"zph.fgweight"}: a list with
  \item{table}{a matrix with columns \code{chisq}, \code{df} and
    \code{p}, a row for each term (or coefficient) and the row
    \code{GLOBAL}.}
  \item{x}{the transformed time of each event of interest.}
  \item{time}{the time of each event of interest.}
  \item{y}{the scaled Schoenfeld residuals, a row for each event and a
    column for each term (or coefficient).}
  \item{var}{\eqn{D} times the inverse information of the model with one
    coefficient per column of \code{y}, the variance behind the bands.}
  \item{transform, call}{the transform used, and the call.}
  \code{print} shows the table and returns \code{x} invisibly;
  \code{plot} draws one plot per term and returns \code{x} invisibly.
}
\references{
  P. Grambsch and T. Therneau (1994), Proportional hazards tests and
  diagnostics based on weighted residuals.  \emph{Biometrika} \bold{81},
  515--526.
}
\seealso{\code{\link{fgweight}}, \code{\link{residuals.fgweight}},
  \code{survival::cox.zph}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
d$hgb_class <- cut(d$hgb, c(0, 11, 13, Inf))
fit <- fgweight(Surv(etime, status) ~ age + sex + hgb_class, data = d)
z <- zph(fit)
z
zph(fit, transform = "identity", terms = FALSE)
op <- par(mfrow = c(1, 3))
plot(z)
par(op)
plot(z, var = "age", resid = FALSE)
abline(h = coef(fit)["age"], lty = 3)
}
\keyword{survival}
