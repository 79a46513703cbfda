/* raises(expression): the REXX error number that evaluating the expression
   raises, or 'none'. Registered functions are per thread, so they are seen
   here as in the caller. */
parse arg expression
signal on syntax
interpret 'value =' expression
return 'none'
syntax:
return rc
