/* Names whose derived forms the session's list must show as the pool
   itself walks them (its own RXSHV_NEXTV gave these, in a process of its
   own): tails resolved, stems upper-cased, constants substituted when a
   variable of that name exists. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'b', 'x.Y z'
call ZodErValue 'i', '7'
names = 'a.b a.i abc.def a.1e3x A..i a. q.b.i w.3b.c z.!x a.b. e. e.f 1x a.#'
do k = 1 to words(names)
    call ZodErValue word(names, k), 'v'
end
call ZodErValue 'e.', 'again'
call ZodErValue 's.1x', 'constant substituted'
