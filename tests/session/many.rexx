/* Run by PROCS processes of THREADS threads at once: each writes keys of its
   own and reads them back, and all write one common variable, whose value
   must always be one whole write of someone's. */
parse arg thread proc n .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
do i = 1 to n
    v = proc'-'thread'-'i'-'copies('v', i // 300)
    call ZodErValue 'K.'proc'.'thread'.'i, v
    call ZodErValue 'COMMON', 'W' proc thread i copies('c', i // 500)
    if ZodErValue('K.'proc'.'thread'.'i) \== v then f = f + 'EXPECT'('own key' i, ZodErValue('K.'proc'.'thread'.'i), v)
    parse value ZodErValue('COMMON') with w p t j rest
    if w \== 'W' | rest \== copies('c', j // 500) then f = f + 'EXPECT'('common whole', w rest, 'W' copies('c', j // 500))
end
do i = 1 to n
    if ZodErValue('K.'proc'.'thread'.'i) \== proc'-'thread'-'i'-'copies('v', i // 300) then
        f = f + 1
end
exit f
