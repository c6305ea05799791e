# Turns UnicodeData.txt into C++ pairs {code point, simple lower-case mapping} for every code
# point that has a mapping (field 14, counted from 1). Output is in file order, which is sorted.
BEGIN { FS = ";" }
$14 != "" { printf "{0x%s, 0x%s},\n", $1, $14 > out }
