# The package's conditions, base R conditions with a class of their own
# before "error" or "warning", so that a caller can catch one kind of
# failure: tryCatch(fgweight(...), ketumo_not_converged = function(e) ...).
# The engines' outcomes take their class from the table of outcomes
# (src/status.h, status_table()); the R layer's own checks name theirs
# where they are raised.  Each is raised without its call, as
# stop(call. = FALSE) would.

# A condition object of the classes cls (most specific first) and type
# "error" or "warning", with the message pasted from the parts.
ketumo_condition <- function(cls, type, ...)
    structure(class = c(cls, type, "condition"),
              list(message = paste0(...), call = NULL))

# Raises an error of the classes cls.
ketumo_stop <- function(cls, ...) stop(ketumo_condition(cls, "error", ...))

# Signals a warning of the classes cls.
ketumo_warning <- function(cls, ...) warning(ketumo_condition(cls, "warning", ...))

# The condition classes of outcome names (as status_names() gives them),
# one each, without the empty ones and repeats.
status_classes <- function(names)
{
    tab <- status_table()
    cls <- tab$class[match(names, tab$name)]
    unique(cls[!is.na(cls) & nzchar(cls)])
}

# The names among `names` whose severity in the table is `severity`.
status_of_severity <- function(names, severity)
{
    tab <- status_table()
    names[tab$severity[match(names, tab$name)] %in% severity]
}
