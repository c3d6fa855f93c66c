// How a server is named by its address: the user, host and the port of the protocol it is reached
// by. A server reached only by FTP listens on its FTP port (21 unless set), not on the SSH port its
// record also holds.
interface Addressed {
  username: string;
  host: string;
  port: number;
  ftp_port?: number | null;
  protocols: readonly string[];
}

const SSH_PROTOCOLS = ["ssh", "sftp", "scp"];
export const DEFAULT_FTP_PORT = 21;

// Whether the server is reached only over FTP: no SSH port, key or SSH options apply to it.
export function ftpOnly(s: { protocols: readonly string[] }): boolean {
  return s.protocols.includes("ftp") && !s.protocols.some((p) => SSH_PROTOCOLS.includes(p));
}

export function serverAddress(s: Addressed): string {
  const port = ftpOnly(s) ? (s.ftp_port ?? DEFAULT_FTP_PORT) : s.port;
  return `${s.username}@${s.host}:${port}`;
}
