/* A client whose server is killed and later started anew. MARKER gets
   "ready" once the client works, "failed" once it has seen the calls fail;
   the test kills the server in between and starts a new one after. */
parse arg marker .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
call ZodErValue 'KEEP', 'old'
do i = 1 to 100
    call ZodErValue 'N', i
    if ZodErValue('N') \== i then f = f + 1
end
call lineout marker, 'ready'
call lineout marker
do until ZodErValue('KEEP') \== 'old'
end
f = f + 'EXPECT'('fetch, no server', ZodErValue('KEEP'), '')
f = f + 'EXPECT'('set, no server', ZodErValue('KEEP', 'x'), 'ERROR:')
f = f + 'EXPECT'('drop, no server', ZodErDrop('KEEP'), '')
f = f + 'EXPECT'('wrong call, no server', 'RAISES'("ZodErValue('')"), 40)
call lineout marker, 'failed'
call lineout marker
do until ZodErValue('PROBE', 1) == ''
end
f = f + 'EXPECT'('a new server has new variables', ZodErValue('KEEP'), 'KEEP')
f = f + 'EXPECT'('and serves', ZodErValue('KEEP', 'new') || ZodErValue('KEEP'), 'ERROR:new')
if f = 0 then say 'server killed: all passed'
exit f
