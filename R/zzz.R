# Methods for generics of packages that ketumo suggests but does not
# import: generics (tidy, glance, augment, the generics of broom) and
# riskRegression (predictRisk).  Each is registered with its generic when
# the generic's package is loaded, whether that happened before ketumo was
# loaded or happens later.

# Registers the function `generic`.`class` of this namespace as the S3
# method for `generic` of package `pkg`: at once if `pkg` is loaded, and
# in any case each time `pkg` is loaded from now on.
register_s3_method <- function(pkg, generic, class)
{
    method <- get(paste0(generic, ".", class), envir = topenv(environment()))
    register <- function(...)
        registerS3method(generic, class, method, envir = asNamespace(pkg))
    if (isNamespaceLoaded(pkg)) register()
    setHook(packageEvent(pkg, "onLoad"), register)
    invisible()
}

.onLoad <- function(libname, pkgname)
{
    for (generic in c("tidy", "glance", "augment"))
        register_s3_method("generics", generic, "fgweight")
    register_s3_method("generics", "tidy", "standardized_cif")
    register_s3_method("riskRegression", "predictRisk", "fgweight")
}
