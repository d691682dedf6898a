# Writes the compiled Metal kernel library INPUT as a C++ source OUTPUT that
# defines metal_library_image and metal_library_image_size, so the image sits
# in the shared library's read-only data and needs no file beside it.
file(READ ${INPUT} image HEX)
string(LENGTH "${image}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${image}")
# Sixteen bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from the compiled Metal kernels; do not edit.\n"
  "#include \"backends/metal/metal_backend.h\"\n\n"
  "alignas(16) const unsigned char metal_library_image[] = {\n    ${bytes}\n};\n"
  "const size_t metal_library_image_size = ${size};\n")
