# ZARN_SANITIZE is a semicolon list (address;undefined or thread), set by the presets.
set(ZARN_SANITIZE "" CACHE STRING "sanitizers to build with")
if(ZARN_SANITIZE)
  list(JOIN ZARN_SANITIZE "," _zarn_san)
  add_compile_options(-fsanitize=${_zarn_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_zarn_san})
endif()
