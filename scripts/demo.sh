#!/usr/bin/env bash
# Placeholder until the demo lands: the wizard against a local stand-in of the geolocation service.
echo "make demo will start the geolocation stand-in on a free loopback port and open the"
echo "qvnOpenAPIDemo wizard against it (or run its --cli form when there is no display)."
