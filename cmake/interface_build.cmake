# The interface's two build steps, run by the build under one lock on interface/ so that build
# trees sharing interface/node_modules never install and build at the same time.
#   cmake -DMODE=install -DINTERFACE_DIR=... -DNPM=... -DSTAMP=... -P interface_build.cmake
#     npm ci, unless node_modules was already installed from this very package-lock.json
#   cmake -DMODE=build -DINTERFACE_DIR=... -DNODE=... -DOUT_DIR=... -DSTAMP=...
#         [-DTSBUILDINFO=...] [-DFONT_CACHE=...] -P interface_build.cmake
#     the type check and the Vite build into OUT_DIR, side by side (interface/build.mjs, what
#     `npm run build` runs); the type check keeps what it found in TSBUILDINFO, the fonts' cuts
#     are kept in FONT_CACHE
file(LOCK ${INTERFACE_DIR}/.build.lock GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "interface: could not lock ${INTERFACE_DIR}/.build.lock: ${locked}")
endif()

if(MODE STREQUAL "install")
  file(SHA256 ${INTERFACE_DIR}/package-lock.json wanted)
  set(marker ${INTERFACE_DIR}/node_modules/.quorvanta-lock.sha256)
  set(have "")
  if(EXISTS ${marker})
    file(READ ${marker} have)
  endif()
  if(NOT have STREQUAL wanted)
    message(STATUS "interface: npm ci")
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${INTERFACE_DIR} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "interface: npm ci failed (${rc})")
    endif()
    file(WRITE ${marker} ${wanted})
  endif()
elseif(MODE STREQUAL "build")
  if(TSBUILDINFO)
    set(ENV{QV_TSBUILDINFO} ${TSBUILDINFO})
  endif()
  if(FONT_CACHE)
    set(ENV{QV_FONT_CACHE} ${FONT_CACHE})
  endif()
  execute_process(COMMAND ${NODE} build.mjs --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${INTERFACE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "interface: the build failed (${rc})")
  endif()
  if(NOT EXISTS ${OUT_DIR}/index.html)
    message(FATAL_ERROR "interface: the build wrote no ${OUT_DIR}/index.html")
  endif()
else()
  message(FATAL_ERROR "interface_build.cmake: unknown MODE ${MODE}")
endif()
file(TOUCH ${STAMP})
