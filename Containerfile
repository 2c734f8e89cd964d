# The static envfill alone, for copying into other images
# (COPY --from=...) or for running as it is. Nothing else is in it: no
# shell, no C library; the entrypoint is the tool.
#   buildah build --platform linux/amd64 -f Containerfile -t envfill .
# ENVFILL_BINARY names the static binary, relative to the build context.
FROM scratch
ARG ENVFILL_BINARY=build-static/envfill
COPY ${ENVFILL_BINARY} /usr/local/bin/envfill
ENTRYPOINT ["/usr/local/bin/envfill"]
