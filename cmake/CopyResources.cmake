# Copies the shipped files into the build tree, beside the executables, keeping what the
# build itself placed there (the browser libraries of web/).
file(COPY ${SOURCE}/ DESTINATION ${DEST})
