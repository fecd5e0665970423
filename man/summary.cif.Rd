\name{summary.cif}
\alias{summary.cif}
\alias{print.summary.cif}
\title{Cumulative Incidence Estimates at Chosen Times}
\description{
  The estimates, variances and standard errors of every curve of a
  \code{\link{cif}} object at chosen times.
}
\usage{
\method{summary}{cif}(object, times, ...)

\method{print}{summary.cif}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{object}{an object returned by \code{\link{cif}}.}
  \item{times}{the times; by default a few round times from 0 to the
    last time observed.}
  \item{x}{an object returned by \code{summary.cif}.}
  \item{digits}{decimal places of the printed estimates and significant
    digits of the test statistics.  The p-values are printed as
    \code{print.htest} prints one, each by \code{format.pval} with
    \code{max(1, getOption("digits") - 3)} significant digits.}
  \item{\dots}{not used.}
}
\value{
  An object of class \code{"summary.cif"}: a list with \code{table}, a
  data frame with columns \code{group}, \code{cause}, \code{time},
  \code{est}, \code{var} and \code{std.err} (the value of each step
  function at each time, 0 before its first jump, \code{NA} after the last
  time observed in the group), \code{tests} (Gray's tests of the fit),
  \code{tests_note} (why they were not computed, or \code{NULL}),
  \code{variance} (the kind of variance, see \code{\link{cif}}) and
  \code{call}.  \code{print} shows, for each cause, the estimates and
  standard errors by time and group, then the tests or the note.
}
\seealso{\code{\link{cif}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
s <- summary(cif(Surv(etime, status) ~ sex, data = d), times = c(12, 60, 120))
s
s$table[s$table$cause == "1", ]
}
\keyword{survival}
