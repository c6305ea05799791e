# cmake -DOUTPUT=<header> -DDIR=<page folder> -DLOGO=<logo.png> -P embed.cmake
# Writes the control page's files and its logo into a C++ header, each as an array of its bytes
# (kPageHtml, kPageCss, kPageJs, kPageLogo), so the agent serves them from memory. The header is
# rewritten only when its content changes.
set(files "kPageHtml=${DIR}/index.html" "kPageCss=${DIR}/page.css" "kPageJs=${DIR}/page.js"
          "kPageLogo=${LOGO}")
set(text "// Generated from src/ui/page by embed.cmake; do not edit.\n#pragma once\n\n")
string(APPEND text "namespace crv::ui::page_files {\n\n")
foreach(entry ${files})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND text "inline constexpr unsigned char ${name}[] = {\n${bytes}\n};\n\n")
endforeach()
string(APPEND text "}  // namespace crv::ui::page_files\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
