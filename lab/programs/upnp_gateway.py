"""A stand-in UPnP Internet Gateway Device on a lab router's home side, for the router answers
miniupnpd never gives: a router that takes only permanent leases (error 725,
OnlyPermanentLeasesSupported, for any AddPortMapping with a lease), or one that reports itself
not connected.

Started as `ip netns exec NS python3 upnp_gateway.py GATEWAY REPORTED STATUS LEASES RECORD
SECONDS` (the lab starts it through lab.nat.StandInGateway), in the router's namespace. It answers
SSDP searches that reach GATEWAY's network (239.255.255.250:1900, unicast back to the asker),
serves its description and the WANIPConnection actions on GATEWAY:HTTP_PORT, and writes one line
to RECORD for each action it answers:

    <action> <lease or -> <error code or 0>

STATUS is the connection status GetStatusInfo gives ("Connected", "Disconnected"); LEASES is
"any" or "permanent" (a lease other than 0 is refused with 725). REPORTED is the outside address
GetExternalIPAddress gives: a string it answers with, never an address it sends to. It forwards
nothing itself. Bounded: it answers at most MAX_ANSWERS datagrams and requests, and ends after
SECONDS.
"""
import http.server
import re
import socket
import struct
import sys
import threading
import time

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
HTTP_PORT = 2869
MAX_ANSWERS = 2000
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
ONLY_PERMANENT = 725
NO_SUCH_ENTRY = 714
ENVELOPE = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>\r\n')
FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
         '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>')

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>lab stand-in gateway</friendlyName>
<UDN>uuid:6c616221-0000-4000-8000-000000000001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:6c616221-0000-4000-8000-000000000002</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CommonIfCfg</controlURL><eventSubURL>/evt/CommonIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:6c616221-0000-4000-8000-000000000003</UDN>
<serviceList><service>
<serviceType>%s</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
""" % SERVICE

answers = 0
answers_lock = threading.Lock()


def spend_answer():
    """Counts one answer; False once MAX_ANSWERS are spent."""
    global answers
    with answers_lock:
        answers += 1
        return answers <= MAX_ANSWERS


def answer_searches(gateway):
    """SSDP: each M-SEARCH from the home gets one unicast answer naming the description."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("", SSDP_PORT))
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(gateway)))
    while True:
        data, asker = listener.recvfrom(2048)
        text = data.decode("latin-1")
        if not text.startswith("M-SEARCH") or not spend_answer():
            continue
        found = re.search(r"^ST:\s*(\S+)", text, re.IGNORECASE | re.MULTILINE)
        target = found.group(1) if found else "upnp:rootdevice"
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:6c616221-0000-4000-8000-000000000001::%s\r\nEXT:\r\n"
                 "SERVER: Linux UPnP/1.0 lab-stand-in/1.0\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
                 % (target, target, gateway, HTTP_PORT))
        listener.sendto(reply.encode(), asker)


def handler_for(reported, status, permanent_only, record):
    mappings = set()

    class Gateway(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *arguments):
            pass

        def reply(self, code, body, kind="text/xml"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", kind + '; charset="utf-8"')
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            if not spend_answer():
                return
            if self.path == "/rootDesc.xml":
                self.reply(200, DESCRIPTION)
            else:
                self.reply(404, "")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("latin-1")
            if not spend_answer():
                return
            action = (self.headers.get("SOAPAction", "").strip('"').split("#") + [""])[1]

            def argument(name):
                found = re.search(r"<%s>([^<]*)</%s>" % (name, name), body)
                return found.group(1) if found else ""
            lease, error, values = "-", 0, ""
            if action == "GetStatusInfo":
                values = ("<NewConnectionStatus>%s</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                          "</NewLastConnectionError><NewUptime>100</NewUptime>" % status)
            elif action == "GetExternalIPAddress":
                values = "<NewExternalIPAddress>%s</NewExternalIPAddress>" % reported
            elif action == "AddPortMapping":
                lease = argument("NewLeaseDuration") or "0"
                if permanent_only and lease != "0":
                    error = ONLY_PERMANENT
                else:
                    mappings.add((argument("NewExternalPort"), argument("NewProtocol")))
            elif action == "DeletePortMapping":
                key = (argument("NewExternalPort"), argument("NewProtocol"))
                if key in mappings:
                    mappings.discard(key)
                else:
                    error = NO_SUCH_ENTRY
            else:
                error = NO_SUCH_ENTRY if action == "GetSpecificPortMappingEntry" else 401
            with open(record, "a") as handle:
                handle.write("%s %s %d\n" % (action, lease, error))
            if error:
                words = {ONLY_PERMANENT: "OnlyPermanentLeasesSupported", NO_SUCH_ENTRY: "NoSuchEntryInArray"}
                self.reply(500, ENVELOPE % (FAULT % (error, words.get(error, "Invalid Action"))))
            else:
                self.reply(200, ENVELOPE % ('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                                            % (action, SERVICE, values, action)))
    return Gateway


def main():
    gateway, reported, status, leases, record, seconds = sys.argv[1:7]
    server = http.server.HTTPServer((gateway, HTTP_PORT), handler_for(reported, status, leases == "permanent", record))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=answer_searches, args=(gateway,), daemon=True).start()
    print("serving", flush=True)
    time.sleep(float(seconds))


if __name__ == "__main__":
    main()
