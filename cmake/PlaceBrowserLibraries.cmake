# Places the browser libraries installed from the npm registry (node_modules) into the
# front-end folder web/ of the build tree, each package's licence beside its files.
# Run as a script: -DSOURCE=<project> -DDEST=<build dir>.
set(modules ${SOURCE}/node_modules)
if(NOT EXISTS ${modules})
  message(WARNING "node_modules is missing: run scripts/setup to install the browser libraries")
  return()
endif()
set(web ${DEST}/web)
file(MAKE_DIRECTORY ${web}/js ${web}/css ${web}/webfonts ${web}/licenses)

function(place source destination)
  if(EXISTS ${modules}/${source})
    configure_file(${modules}/${source} ${web}/${destination} COPYONLY)
  else()
    message(WARNING "browser library file missing: ${source}")
  endif()
endfunction()

function(licence package)
  foreach(name LICENSE LICENSE.txt LICENSE.md)
    if(EXISTS ${modules}/${package}/${name})
      string(REPLACE "/" "_" folder ${package})
      configure_file(${modules}/${package}/${name} ${web}/licenses/${folder}/${name} COPYONLY)
    endif()
  endforeach()
endfunction()

# Writes `content` to `destination` only when it changed, so that a rebuild leaves the file alone.
function(write_if_changed destination content)
  file(WRITE ${destination}.new "${content}")
  file(COPY_FILE ${destination}.new ${destination} ONLY_IF_DIFFERENT)
  file(REMOVE ${destination}.new)
endfunction()

# The QR code script: the qrcode-generator encoder (UTF-8 without a byte-order mark) with the
# drawing interface the pages call, new QRCode(element, {...}), appended from qrcode_api.js.
set(qr ${modules}/qrcode-generator/dist/qrcode.js)
if(EXISTS ${qr})
  file(READ ${qr} encoder)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/qrcode_api.js api)
  write_if_changed(${web}/js/qrcode.min.js "${encoder}${api}")
else()
  message(WARNING "browser library file missing: qrcode-generator/dist/qrcode.js")
endif()

place(chart.js/dist/chart.umd.min.js js/chart.umd.min.js)
licence(chart.js)
place(wordcloud/src/wordcloud2.js js/wordcloud2.min.js)
licence(wordcloud)
place(bootstrap/dist/js/bootstrap.bundle.min.js js/bootstrap.bundle.min.js)
place(bootstrap/dist/css/bootstrap.min.css css/bootstrap.min.css)
licence(bootstrap)
place(@fortawesome/fontawesome-free/css/all.min.css css/all.min.css)
foreach(font fa-brands-400.woff2 fa-regular-400.woff2 fa-solid-900.woff2)
  place(@fortawesome/fontawesome-free/webfonts/${font} webfonts/${font})
endforeach()
licence(@fortawesome/fontawesome-free)
place(marked/lib/marked.umd.js js/marked.min.js)
licence(marked)
place(dompurify/dist/purify.min.js js/purify.min.js)
licence(dompurify)

# Formulas in chat answers: KaTeX with its stylesheet and fonts (the stylesheet names them as
# fonts/… beside itself).
place(katex/dist/katex.min.js js/katex.min.js)
place(katex/dist/katex.min.css css/katex.min.css)
file(GLOB katex_fonts RELATIVE ${modules}/katex/dist/fonts ${modules}/katex/dist/fonts/*.woff2
     ${modules}/katex/dist/fonts/*.woff ${modules}/katex/dist/fonts/*.ttf)
foreach(font IN LISTS katex_fonts)
  place(katex/dist/fonts/${font} css/fonts/${font})
endforeach()
licence(katex)

# Code blocks in chat answers: highlight.js ships CommonJS modules only, so its core and the
# languages of its "common" set (as lib/common.js lists them) are joined into one browser script
# that defines window.hljs, each module in its own function scope.
set(highlight ${modules}/highlight.js/lib)
if(EXISTS ${highlight}/common.js AND EXISTS ${highlight}/core.js)
  file(READ ${highlight}/core.js core)
  set(script "/* highlight.js (BSD-3-Clause), core and common languages */\n")
  string(APPEND script "(function () { var module = { exports: {} }, exports = module.exports;\n${core}\n"
                       "window.hljs = module.exports; })();\n")
  file(STRINGS ${highlight}/common.js registrations REGEX "registerLanguage\\('")
  foreach(line IN LISTS registrations)
    if(line MATCHES "registerLanguage\\('([a-z0-9-]+)', require\\('\\./languages/([a-z0-9-]+)'\\)\\)")
      file(READ ${highlight}/languages/${CMAKE_MATCH_2}.js language)
      string(APPEND script "(function () { var module = { exports: {} }, exports = module.exports;\n${language}\n"
                           "window.hljs.registerLanguage('${CMAKE_MATCH_1}', module.exports); })();\n")
    endif()
  endforeach()
  write_if_changed(${web}/js/highlight.min.js "${script}")
else()
  message(WARNING "browser library file missing: highlight.js/lib/core.js")
endif()
place(highlight.js/styles/github-dark.min.css css/highlight-github-dark.min.css)
licence(highlight.js)

# web/webfonts/arial.ttf: Liberation Sans, the freely licensed (SIL Open Font License) font with
# Arial's metrics, from the Debian package fonts-liberation2, with its copyright file.
set(liberation /usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf)
if(EXISTS ${liberation})
  configure_file(${liberation} ${web}/webfonts/arial.ttf COPYONLY)
  if(EXISTS /usr/share/doc/fonts-liberation2/copyright)
    configure_file(/usr/share/doc/fonts-liberation2/copyright ${web}/licenses/fonts-liberation2/copyright COPYONLY)
  endif()
else()
  message(WARNING "Liberation Sans missing: run scripts/setup to install fonts-liberation2")
endif()

# The localizer's headless-browser driver beside the build tree's executables (a link to the
# installed package), as a portable folder has it in resources/node_modules: the program finds
# it from its own folder wherever the build tree lies.
set(driver_link ${DEST}/node_modules/playwright-core)
if(EXISTS ${modules}/playwright-core AND NOT EXISTS ${driver_link} AND NOT IS_SYMLINK ${driver_link})
  file(MAKE_DIRECTORY ${DEST}/node_modules)
  file(CREATE_LINK ${modules}/playwright-core ${driver_link} SYMBOLIC COPY_ON_ERROR)
endif()
