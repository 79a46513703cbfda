/* roundtrip.rexx set|check: the forms a session's pool holds, set by one
   process and read back by another after dump, stop, start and load:
   stems with and without defaults (an empty one too), the compound of the
   empty tail beside a stem's default, compounds dropped under a default
   (they read as their names), every byte value in a value and in a tail,
   and names of every length the pool holds. */
parse arg mode
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
all = xrange('00'x, 'ff'x)
/* name | value set (none: only read) | name read | value expected */
cases = 'COUNT.|0|COUNT.pear|0;' ||,
  'F.|default|F.Q|default;' ||,
  'E||E|;' ||,
  'F.E|empty tail|F.E|empty tail;' ||,
  'EMPTYTAIL.E|only the empty tail|EMPTYTAIL.Q|EMPTYTAIL.Q;' ||,
  'NODEF.X|x|NODEF.Y|NODEF.Y;' ||,
  'D.||D.Z|;' ||,
  'D.K|k|D.K|k;' ||,
  'keep|lower case name|KEEP|lower case name;' ||,
  'G.|gdef|G.Z|gdef;' ||,
  'G.X|set, then dropped|G.X|G.X;' ||,
  'G.W|kept|G.W|kept;' ||,
  '||G.Y|G.Y;'
f = 0
do while cases \== ''
  parse var cases name '|' value '|' read '|' want ';' cases
  if mode == 'set' & name \== '' then call ZodErValue name, value
  else if mode \== 'set' then f = f + 'EXPECT'(read, ZodErValue(read), want)
end
/* Dropped under the default: one that had a value, one that never had. */
if mode == 'set' then do
  call ZodErDrop 'G.X'
  call ZodErDrop 'G.Y'
end
/* Values and names the table cannot hold. */
long = copies('Q', 70000)
edge = copies('R', 65537)
if mode == 'set' then do
  call ZodErValue 'BYTES', all || all
  call ZodErValue 'T', all
  call ZodErValue 'B.T', 'every byte in a tail'
  call ZodErValue long, 'long simple name'
  call ZodErValue edge, 'one over 65536'
  call ZodErValue 'LT', copies('X', 100000)
  call ZodErValue 'L.LT', 'long tail'
  call ZodErValue 'BIGDEF.', copies('d', 2000000)
  call ZodErValue 'BIGDEF.ONE', 'one'
  exit 0
end
f = f + 'EXPECT'('every byte value', ZodErValue('BYTES'), all || all)
f = f + 'EXPECT'('every byte in a tail', ZodErValue('B.T'), 'every byte in a tail')
f = f + 'EXPECT'('a simple name of 70000', ZodErValue(long), 'long simple name')
f = f + 'EXPECT'('a simple name of 65537', ZodErValue(edge), 'one over 65536')
f = f + 'EXPECT'('a compound through a long tail', ZodErValue('L.LT'), 'long tail')
f = f + 'EXPECT'('a long default', ZodErValue('BIGDEF.TWO'), copies('d', 2000000))
f = f + 'EXPECT'('its compound', ZodErValue('BIGDEF.ONE'), 'one')
exit f
