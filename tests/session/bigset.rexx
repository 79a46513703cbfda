/* A set longer than any region: the answer and the seconds it took. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
big = copies('x', 9 * 1024 * 1024)
call time 'R'
r = ZodErValue('BIG', big)
say r format(time('E'), , 1)
exit 0
