"""Runs in a router's host: a small UPnP Internet Gateway Device that reports REPORTED as its
outside address, for the addresses miniupnpd will not report (it refuses a reserved outside
address, and 100.64.0.0/10, a carrier's NAT, is one). It answers SSDP searches arriving on
INSIDE_ADDRESS's network, serves its description and the WANIPConnection calls a client makes
(GetStatusInfo, GetExternalIPAddress, AddPortMapping, GetSpecificPortMappingEntry,
DeletePortMapping) and keeps the mappings it was asked for, forwarding nothing; prints READY once
it serves, and ends after SECONDS.

    upnp_standin.py INSIDE_ADDRESS REPORTED SECONDS
"""
import http.server
import re
import select
import socket
import struct
import sys
import threading
import time

inside, reported, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
HTTP_PORT = 5000
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DEVICE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>{device}</deviceType><friendlyName>lab stand-in gateway</friendlyName>
<UDN>uuid:6c4e3a52-0b1d-4f5e-8a77-000000000001</UDN>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:6c4e3a52-0b1d-4f5e-8a77-000000000002</UDN>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:6c4e3a52-0b1d-4f5e-8a77-000000000003</UDN>
<serviceList><service><serviceType>{service}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
""".format(device=DEVICE, service=SERVICE)

mappings = {}  # (protocol, outside port) -> (client, inside port, description, lease)
lock = threading.Lock()


def envelope(action, body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:{0}Response xmlns:u="{1}">{2}</u:{0}Response></s:Body></s:Envelope>'.format(action, SERVICE, body))


def fault(code, text):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>'
            % (code, text))


def argument(body, name):
    found = re.search(r"<%s>([^<]*)</%s>" % (name, name), body)
    return found.group(1) if found else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def reply(self, status, text, kind="text/xml"):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind + '; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.reply(200, DESCRIPTION)
        else:
            self.reply(404, "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode(errors="replace")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        key = (argument(body, "NewProtocol").upper(), argument(body, "NewExternalPort"))
        with lock:
            if action == "GetStatusInfo":
                self.reply(200, envelope(action, "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                                 "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                                 "<NewUptime>1000</NewUptime>"))
            elif action == "GetExternalIPAddress":
                self.reply(200, envelope(action, "<NewExternalIPAddress>%s</NewExternalIPAddress>" % reported))
            elif action == "AddPortMapping":
                held = mappings.get(key)
                client = argument(body, "NewInternalClient")
                if held and held[0] != client:
                    self.reply(500, fault(718, "ConflictInMappingEntry"))
                    return
                mappings[key] = (client, argument(body, "NewInternalPort"), argument(body, "NewPortMappingDescription"),
                                 argument(body, "NewLeaseDuration"))
                self.reply(200, envelope(action, ""))
            elif action == "GetSpecificPortMappingEntry":
                held = mappings.get(key)
                if not held:
                    self.reply(500, fault(714, "NoSuchEntryInArray"))
                    return
                client, inside_port, description, lease = held
                self.reply(200, envelope(action, "<NewInternalPort>%s</NewInternalPort><NewInternalClient>%s"
                                                 "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                                 "<NewPortMappingDescription>%s</NewPortMappingDescription>"
                                                 "<NewLeaseDuration>%s</NewLeaseDuration>"
                                                 % (inside_port, client, description, lease)))
            elif action == "GetGenericPortMappingEntry":
                index = int(argument(body, "NewPortMappingIndex") or "0")
                entries = sorted(mappings.items())
                if index >= len(entries):
                    self.reply(500, fault(713, "SpecifiedArrayIndexInvalid"))
                    return
                (protocol, port), (client, inside_port, description, lease) = entries[index]
                self.reply(200, envelope(action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>%s</NewExternalPort>"
                                                 "<NewProtocol>%s</NewProtocol><NewInternalPort>%s</NewInternalPort>"
                                                 "<NewInternalClient>%s</NewInternalClient><NewEnabled>1</NewEnabled>"
                                                 "<NewPortMappingDescription>%s</NewPortMappingDescription>"
                                                 "<NewLeaseDuration>%s</NewLeaseDuration>"
                                                 % (port, protocol, inside_port, client, description, lease)))
            elif action == "DeletePortMapping":
                if mappings.pop(key, None) is None:
                    self.reply(500, fault(714, "NoSuchEntryInArray"))
                else:
                    self.reply(200, envelope(action, ""))
            else:
                self.reply(500, fault(401, "Invalid Action"))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


web = Server((inside, HTTP_PORT), Handler)
threading.Thread(target=web.serve_forever, daemon=True).start()

ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ssdp.bind(("", 1900))
ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(inside)))
print("READY", flush=True)

end = time.monotonic() + seconds
ANSWERED = ("ssdp:all", "upnp:rootdevice", DEVICE, SERVICE, "urn:schemas-upnp-org:device:WANDevice:1",
            "urn:schemas-upnp-org:device:WANConnectionDevice:1")
while time.monotonic() < end:
    if not select.select([ssdp], [], [], min(1.0, max(0.0, end - time.monotonic())))[0]:
        continue
    data, source = ssdp.recvfrom(2048)
    text = data.decode(errors="replace")
    if not text.startswith("M-SEARCH"):
        continue
    wanted = re.search(r"(?im)^ST:\s*(\S+)", text)
    target = wanted.group(1) if wanted else ""
    if target not in ANSWERED:
        continue
    answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: uuid:6c4e3a52-0b1d-4f5e-8a77-"
              "000000000001::%s\r\nEXT:\r\nSERVER: lab/1.0 UPnP/1.1 stand-in/1.0\r\nLOCATION: http://%s:%d/rootDesc.xml"
              "\r\n\r\n" % (target, target, inside, HTTP_PORT))
    ssdp.sendto(answer.encode(), source)
web.shutdown()
