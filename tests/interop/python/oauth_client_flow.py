"""requests-oauthlib (Debian python3-requests-oauthlib) runs the authorization code grant and a
refresh against our authorization server, playing the user's sign-in with plain requests.

usage: oauth_client_flow.py BASE CA CLIENT_ID CLIENT_SECRET REDIRECT_URI USER PASSWORD
Prints one JSON object: the token response, the refreshed one, what /private answered with each,
and the errors of a wrong secret and of a replayed code.
"""
import json
import re
import sys

import requests
from oauthlib.oauth2 import OAuth2Error
from requests_oauthlib import OAuth2Session


def main():
    base, ca, client_id, secret, redirect, user, password = sys.argv[1:8]
    auth_url, token_url = base + "/qvn/oauth2/auth", base + "/qvn/oauth2/token"
    session = OAuth2Session(client_id, redirect_uri=redirect, scope=["read", "write"])
    url, state = session.authorization_url(auth_url)
    page = requests.get(url, verify=ca, timeout=10)
    page.raise_for_status()
    request_id = re.search(r'name="id" value="([0-9a-f]{64})"', page.text).group(1)
    signin = requests.get(auth_url, params={"request_type": "sign-in", "id": request_id, "username": user,
                                            "password": password}, verify=ca, timeout=10, allow_redirects=False)
    location = signin.headers["Location"]
    token = session.fetch_token(token_url, authorization_response=location, client_secret=secret, verify=ca,
                                timeout=10)
    result = {"state_ok": ("state=" + state) in location, "token": dict(token)}
    result["private"] = session.get(base + "/private", verify=ca, timeout=10).text
    refreshed = session.refresh_token(token_url, refresh_token=token["refresh_token"], client_id=client_id,
                                      client_secret=secret, verify=ca, timeout=10)
    result["refreshed"] = dict(refreshed)
    result["private_after_refresh"] = session.get(base + "/private", verify=ca, timeout=10).text
    try:
        session.refresh_token(token_url, refresh_token=refreshed.get("refresh_token", token["refresh_token"]),
                              client_id=client_id, client_secret="wrong", verify=ca, timeout=10)
        result["wrong_secret"] = "accepted"
    except OAuth2Error as e:
        result["wrong_secret"] = e.error
    # A replayed code is refused, and what it issued is revoked.
    try:
        OAuth2Session(client_id, redirect_uri=redirect).fetch_token(
            token_url, authorization_response=location, client_secret=secret, verify=ca, timeout=10)
        result["replay"] = "accepted"
    except OAuth2Error as e:
        result["replay"] = e.error
    print(json.dumps(result))


if __name__ == "__main__":
    main()
