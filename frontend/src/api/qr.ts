// The authenticator URI drawn as a QR image on this machine: the enrollment secret it carries must
// not reach a third-party image service.
import QRCode from 'qrcode';

export function renderOtpQr(uri: string): Promise<string> {
  return QRCode.toDataURL(uri, { margin: 1, width: 220 });
}

// Any pairing payload drawn here as a square image of `size` pixels with a quiet zone of `margin`
// modules; the payload never leaves the page.
export function renderQrImage(payload: string, size: number, margin = 1): Promise<string> {
  return QRCode.toDataURL(payload, { margin, width: size });
}
