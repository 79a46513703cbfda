/* across.rexx MARKER FIFO: sets A, says "ready" in MARKER, waits for a
   line on FIFO, then sets and fetches A again on the same connection and
   says what came back, as "set/fetch". */
parse arg marker fifo .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'A', 1
call lineout marker, 'ready'
call lineout marker
call linein fifo
say ZodErValue('A', 2)'/'ZodErValue('A')
exit 0
