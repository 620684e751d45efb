# Arguments that a method does not use are refused rather than swallowed by
# `...`: an error names them, and the names users bring from other packages
# get a pointer to what does the same here.

# `pointers`: for argument names met elsewhere, what to use instead. `call`
# names the method in the message. The arguments are not evaluated.
refuse_unused <- function(..., call, pointers = character(0)) {
  if (!...length()) return(invisible())
  given <- names(match.call(expand.dots = FALSE)$...)
  if (is.null(given)) given <- rep("", ...length())
  unnamed <- sum(!nzchar(given))
  named <- given[nzchar(given)]
  if (length(named)) {
    hints <- vapply(named, function(n) if (n %in% names(pointers)) paste0(": ", pointers[[n]]) else "",
                    character(1))
    stop_input("%s has no argument %s", call,
               paste0(sprintf("'%s'", named), hints, collapse = "; nor "))
  }
  stop_input("%s takes no further unnamed argument%s (%d given); name the arguments that it has",
             call, if (unnamed > 1L) "s" else "", unnamed)
}
