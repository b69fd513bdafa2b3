# Request-server helpers: list(APPEND JEXUA_SOURCES ...)
