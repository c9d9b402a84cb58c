# Turns a file into a C++ initializer list of bytes (IN -> OUT).
file(READ ${IN} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "${bytes}\n")
