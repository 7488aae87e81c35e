# Files compiled into the program as byte arrays.

# Sets `out_var` to the definition of the C++ array `array_name` holding the bytes of `file`
# ("const unsigned char NAME[SIZE] = {...};" and a line feed, twelve bytes to a line), and has the
# calling directory configured again whenever the file changes.
function(corvella_byte_array out_var array_name file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
    bytes "${bytes}")
  set(${out_var} "const unsigned char ${array_name}[${size}] = {\n${bytes}\n};\n" PARENT_SCOPE)
endfunction()
